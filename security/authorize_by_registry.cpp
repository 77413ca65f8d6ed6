// Authorisation by the access lists of registry keys: Authorize\<queue>\<hint> speaks for one operation,
// Authorize\<queue>\_AuthorizeDefault for the rest of the queue and Authorize\_AuthorizeDefault for everything else.
#include <relaymesh/corestrvec.h>
#include <relaymesh/log.h>

#include <algorithm>

#include "libs/common/unique.h"
#include "security/access_request.h"
#include "security/authorization_settings.h"

namespace CORE {
namespace {

constexpr wchar_t kDefaultKey[] = L"_AuthorizeDefault";

bool isPrintableAscii(wchar_t c) {
    return c >= L' ' && c <= L'~';
}

/// The peer's attempt to read one key.
class AuthorizeKey {
public:
    /// `role` names the key in the log.
    AuthorizeKey(const wchar_t* role, const wstr& path) : role_{role}, path_{path} { open(HKEY_LOCAL_MACHINE, path); }

    /// The sub-key for a name that may be the peer's, and is therefore never read as a path.
    [[nodiscard]] AuthorizeKey child(const wchar_t* role, const wstr& name) const {
        return {role, *this, spelledAsChild(name)};
    }

    [[nodiscard]] bool readable() const { return status_ == ERROR_SUCCESS; }
    [[nodiscard]] bool missing() const { return status_ == ERROR_FILE_NOT_FOUND || status_ == ERROR_PATH_NOT_FOUND; }

    /// What this key says of the request; nothing when it does not exist.
    [[nodiscard]] std::optional<bool> verdict(const AccessRequest& request) const {
        if (missing()) return std::nullopt;
        if (readable()) {
            SysMessage(kTrace,
                       L"Permitting message due to permissions on %s registry key \"%s\". (queue=\"%s\",hint=\"%s\")",
                       role_, path_, request.queue, request.hint);
        } else {
            SysMessage(kTrace,
                       L"Denying message due to permissions on %s registry key \"%s\": %u. (queue=\"%s\",hint=\"%s\")",
                       role_, path_, status_, request.queue, request.hint);
        }
        return readable();
    }

private:
    AuthorizeKey(const wchar_t* role, const AuthorizeKey& parent, const wstr& name)
        : role_{role}, path_{parent.path_ + L'\\' + name} {
        // Each of these would open some other key than the one of that name.
        const bool isKeyName = !name.empty() && name.find(L'\\') == wstr::npos && name.find(L'\0') == wstr::npos;
        if (isKeyName) open(parent.key_.get(), name);
    }

    void open(HKEY parent, const wstr& name) { status_ = RegOpenKeyExW(parent, name, 0, KEY_READ, key_.put()); }

    /// Workers compare names by collation, which passes over characters that the registry does not. Such a spelling
    /// must not slip past the key of the operation that it stands for.
    [[nodiscard]] wstr spelledAsChild(const wstr& name) const {
        if (std::ranges::all_of(name, isPrintableAscii)) return name;
        for (const wstr& child : wstr::enumRegistryKeys(wstr{L"HKLM\\"} + path_)) {
            if (child.equalsi(name)) return child;
        }
        return name;
    }

    const wchar_t* const role_;
    const wstr path_;
    UniqueKey key_;
    LSTATUS status_ = ERROR_FILE_NOT_FOUND;
};

std::optional<bool> authorizeByQueueKey(const AccessRequest& request, const AuthorizeKey& base) {
    const AuthorizeKey queue = base.child(L"queue", request.queue);
    if (!queue.readable()) return queue.verdict(request);
    if (const auto verdict = queue.child(L"hint", request.hint).verdict(request)) return verdict;
    return queue.child(L"queue default", kDefaultKey).verdict(request);
}

}  // namespace

std::optional<bool> authorizeByRegistry(const AccessRequest& request) {
    const AuthorizeKey base{L"base", g_authorizationSettings->authorizeKeyPath()};
    if (!base.readable()) return base.verdict(request);
    if (const auto verdict = authorizeByQueueKey(request, base)) return verdict;
    return base.child(L"NM default", kDefaultKey).verdict(request);
}

}  // namespace CORE
