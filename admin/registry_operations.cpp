// Reading and writing registry values for a process of this machine.
#include <relaymesh/product.h>

#include <optional>

#include "admin/system_operations.h"

namespace CORE {
namespace {

/// The full path of the value that the request names. Nothing, and the response says why, when it is refused.
std::optional<wstr> requestedPath(const SystemCall& call) {
    if (!call.item.msgIsSameMachine()) {
        call.denyAccess();
        return std::nullopt;
    }
    if (wstr full = call.text(L"regpath"); !full.empty()) return full;
    if (const wstr relative = call.text(L"taviskregpath"); !relative.empty()) {
        wstr path = productRegPath(call.request.get(L"taviskhive", L"hklm"));
        path.appendPath(relative);
        return path;
    }
    call.fail(L"regpath or taviskregpath is  mandatory");
    return std::nullopt;
}

}  // namespace

bool operation::readRegistry(const SystemCall& call) {
    const std::optional<wstr> path = requestedPath(call);
    if (path) call.response.set(L"value", wstr::readRegistry(*path, call.text(L"DefaultValue")));
    return path.has_value();
}

bool operation::writeRegistry(const SystemCall& call) {
    const std::optional<wstr> path = requestedPath(call);
    return path && call.request.get(L"value", L"").writeRegistry(*path, REG_SZ);
}

}  // namespace CORE
