/// AuthPackage, the interface of a security package, and the process's registry of packages by name.
///
/// A package authenticates one connection and then protects its packets. "SSPI", "NONE", "TICKETSSL" and "CERTSSL" are
/// built in; a plug-in may add its own with `AddAuthPackage`. A package is driven in this order:
///  - `PackageSetup`, when there are settings for it;
///  - on the server `serverSetup`, then `serverStep` for each token of the client until `done`;
///  - on the client `clientSetup`, `clientStep` without input, then `clientStep` for each token of the server until
///    `done`. On both sides a step's output, unless empty, is sent before `done` is looked at;
///  - `getCapabilities` once, then `wrap` and `unwrap` for the life of the connection.
///
/// Layer: security
/// Ownership: a package belongs to the channel or AuthClient that had its factory make it, and is deleted with that.
/// Threading: one thread drives the exchange. Afterwards a `wrap` and an `unwrap` may run at the same time, so a
/// package keeps the two directions apart. The registry may be used from any thread.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace CORE {

class AuthPackage;
struct AuthPackageInt;

/// Makes a new package for the caller to delete, or returns null. It runs under the registry's lock.
using AuthPackageFactory = AuthPackage* (*)();

/// An operation that fails returns false, and records a platform's status with `setLastStatus`; it does not throw.
class RMX_API AuthPackage {
public:
    /// Copies are shallow: both objects share one private part.
    AuthPackage(const AuthPackage& other);
    AuthPackage& operator=(const AuthPackage& other);
    virtual ~AuthPackage();

    virtual void PackageSetup(PropertyBag& setup);

    /// Setting `done` here ends the exchange before any token.
    virtual bool serverSetup(bool& done) = 0;
    /// `in` is only lent for the call; `out` is an empty, owning buffer.
    virtual bool serverStep(MsgBinary& in, MsgBinary& out, bool& done) = 0;

    /// The three credential texts of the connection, any of them null; for "SSPI" domain, user and password.
    virtual bool clientSetup(const wchar_t* first, const wchar_t* second, const wchar_t* third) = 0;
    virtual bool clientStep(MsgBinary* in, MsgBinary& out, bool& done) = 0;

    /// Decrypts or verifies one packet in place. `plain` then borrows the result from `data`; without `plain`, `data`
    /// is replaced by an owned copy of the result.
    virtual bool unwrap(MsgBinary& data, MsgBinary* plain) = 0;

    /// Encrypts or signs `data` in place. `header` and `trailer` then borrow the bytes that go around it, until the
    /// next call; when either is null, `data` is replaced by an owned buffer of all three.
    virtual bool wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) = 0;

    /// Answers a worker's `QueryAuthInfo`.
    virtual void queryInfo(int what, PropertyBag& out);

    /// True unless overridden.
    virtual bool authenticated();
    virtual bool encrypting();

    /// False unless overridden.
    virtual bool canImpersonate();

    /// May report "maxDataChunkSize", the largest payload that `wrap` takes, and the room that it needs around a
    /// payload as "cbHeader" and "cbTrailer".
    virtual void getCapabilities(PropertyBag& out);

    /// On the server, makes the calling thread act as the client's user until `RevertToSelf`.
    virtual bool Impersonate();
    virtual void RevertToSelf();

    /// The protocol minor spoken with the peer; 0xFFFFFFFF without a channel.
    [[nodiscard]] uint32_t getProtocolMinor() const;

    /// A text that the log appends to the package's name when the channel has authenticated.
    void setPackageInfo(wstr info);

    /// Changes the limit on each further token of this exchange.
    void setTimeout(uint32_t milliseconds);

    [[nodiscard]] bool isRemoteNT4() const { return false; }

    /// The status of the last operation that failed; 0 if none has recorded one.
    [[nodiscard]] unsigned long getLastStatus() const { return lastStatus_; }

    // ---- The registry. Names are case-sensitive ----

    /// False for an empty or taken name, without a factory, and while the framework has no registry.
    static bool AddAuthPackage(const wchar_t* name, AuthPackageFactory factory);

    /// The built-in packages cannot be removed. Packages already made under the name live on.
    static void RemoveAuthPackage(const wchar_t* name);

    [[nodiscard]] static bool IsAuthPackageInstalled(const wchar_t* name);

    /// The names that are not built in, sorted.
    [[nodiscard]] static corestrvec<wchar_t> GetExternalAuthPackages();

    /// For the framework: creates the registry with "SSPI" and "NONE" unless it exists, and frees it.
    static void InitAuthPackages(bool allowChanges);
    static void ClearAuthPackages(bool noLock);

    /// A new package without a private part, for the caller to delete; null for an unknown name.
    [[nodiscard]] static AuthPackage* CreateAuthPackage(const wchar_t* name);

protected:
    AuthPackage();

    void setLastStatus(unsigned long status) { lastStatus_ = status; }

private:
    friend struct AuthPackageInt;

    std::shared_ptr<AuthPackageInt> private_;  ///< Null until the package's creator supplies it.
    std::atomic<unsigned long> lastStatus_{0};
};

}  // namespace CORE
