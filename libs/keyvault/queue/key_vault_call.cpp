#include <relaymesh/key_vault_call.h>
#include <relaymesh/relaymesh.h>

#include "libs/keyvault/queue/key_vault_queue.h"

namespace CORE {

MessageHandler::respType KeyVaultCall(const wchar_t* operation, const PropertyBag& request, PropertyBag& response,
                                      MsgBinary* in, MsgBinary* out) {
    const auto result = Relaymesh::System()->SendMsg(kKeyVaultQueue, operation, request, response, nullptr, nullptr,
                                                     nullptr, INFINITE, nullptr, in, /*takeBinary=*/false, out);
    return result == MessageHandler::Ok ? MessageHandler::Ok : MessageHandler::Error;
}

}  // namespace CORE
