/// Security attributes for kernel objects that processes of different users and sessions share.
///
/// Layer: common
/// Ownership and threading: an object belongs to one thread, as a rule as a temporary around one create call.
/// What `attr()` returns lives as long as the object.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Turns the access list that a subclass builds into a SECURITY_ATTRIBUTES block.
class RMX_API coreSecurityAttributes {
public:
    coreSecurityAttributes(const coreSecurityAttributes&) = delete;
    coreSecurityAttributes& operator=(const coreSecurityAttributes&) = delete;
    virtual ~coreSecurityAttributes();

    /// The attributes, built on first use. Null, which a create call takes as the system default, on failure.
    /// An override fills `acl_` unless `built()`, then calls this one.
    virtual SECURITY_ATTRIBUTES* attr();
    /// Frees everything that was built.
    virtual void cleanup();

protected:
    explicit coreSecurityAttributes(int inherit);

    [[nodiscard]] bool built() const noexcept { return attributes_.lpSecurityDescriptor != nullptr; }

    PSID sid_ = nullptr;  ///< From AllocateAndInitializeSid; freed by `cleanup`.
    PACL acl_ = nullptr;  ///< From LocalAlloc; freed by `cleanup`.

private:
    void release() noexcept;

    SECURITY_ATTRIBUTES attributes_;
};

/// The default for named objects: full access for SYSTEM, locally logged-on users and administrators.
class RMX_API coreSystemLocal : public coreSecurityAttributes {
public:
    /// Any `kind` but 0 also denies the local guest account.
    explicit coreSystemLocal(int inherit = FALSE, int kind = 1);

    SECURITY_ATTRIBUTES* attr() override;

private:
    int kind_;
};

/// Everyone may wait on the object and read its security, and nothing else.
class RMX_API corereadonly : public coreSecurityAttributes {
public:
    explicit corereadonly(int inherit = FALSE);

    SECURITY_ATTRIBUTES* attr() override;
};

/// Everyone has full access.
class RMX_API coreany {
public:
    explicit coreany(int inherit = FALSE);
    coreany(const coreany&) = delete;
    coreany& operator=(const coreany&) = delete;

    [[nodiscard]] SECURITY_ATTRIBUTES* attr() noexcept { return &attributes_; }

    /// Lets everyone wait on and query the current process. A failure is logged.
    static void allowProcessSync();

private:
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_;
};

}  // namespace CORE
