#include <relaymesh/log.h>
#include <relaymesh/message_handler.h>

#include "messaging/handler/message_handler_int.h"
#include "security/access_request.h"

namespace CORE {
namespace {

/// The thread that asks may be the very reader that would have to bring the answer.
constexpr unsigned long kQuestionTimeoutMs = 30'000;

/// The sender of one question. Its messages carry the identity of the peer that they are about.
class adminMsg final : public MessageHandler {
public:
    explicit adminMsg(MessageChannel& about) { get_pinth()->setRequestChannel(&about); }

    long AddRef() override { return addRefTo(references_); }
    long Release() override { return releaseFrom(references_); }

private:
    long references_ = 1;
};

/// Nothing when no answer came in time.
std::optional<bool> askForPermission(MessageChannel& channel, const wchar_t* permission) {
    PropertyBag question;
    PropertyBag answer;
    question.add(L"permission", permission);
    const respType result = makeRef<adminMsg>(channel)->SendMsg(L"qv_admin", L"checkAdminPermission", question, answer,
                                                                nullptr, nullptr, nullptr, kQuestionTimeoutMs);
    if (result != respType::Ok) {
        SysMessage(kDebug, L"Permission '%s' authorization FAILED, qv_admin::checkAdminPermission returns: %s",
                   permission, MessageHandler::respTypeName(result));
        return result == respType::Timeout ? std::nullopt : std::optional{false};
    }
    if (answer.get(L"result", L"").equalsi(L"OK")) return true;
    SysMessage(kDebug, L"Permission '%s' authorization FAILED, qv_admin::checkAdminPermission error: %s", permission,
               answer.formatError());
    return false;
}

}  // namespace

bool authorizeByPermission(const AccessRequest& request, const wchar_t* permission) {
    if (!*permission) {
        SysMessage(kDebug, L"Permission authorization FAILED, empty permission name");
        return false;
    }
    ChannelGrants& grants = request.auth().grants;
    if (const coresync hold{grants.lock}; grants.permissions.contains(permission)) {
        return grants.permissions.getBool(permission);
    }
    const std::optional<bool> granted = askForPermission(request.channel, permission);
    if (!granted) return false;

    const coresync hold{grants.lock};
    grants.permissions.setBool(permission, *granted);
    return *granted;
}

}  // namespace CORE
