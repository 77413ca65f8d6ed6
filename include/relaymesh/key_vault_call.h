/// The way to the key vault and the certificate services of this process.
///
///     CORE::PropertyBag request, response;
///     request.set(L"name", L"Master");
///     if (CORE::KeyVaultCall(L"addMaster", request, response) != CORE::MessageHandler::Ok) fail(response);
///
/// Layer: keyvault
/// Ownership and threading: any thread, while the framework runs. Everything passed in stays the caller's, unchanged.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/message_handler.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

namespace CORE {

/// Sends one request to the "KeyVault" queue and waits for as long as it takes. `in` is the request's attachment and
/// `out` receives the response's. The result is `Ok` or `Error`; `response` has the details.
RMX_API MessageHandler::respType KeyVaultCall(const wchar_t* operation, const PropertyBag& request,
                                              PropertyBag& response, MsgBinary* in = nullptr, MsgBinary* out = nullptr);

}  // namespace CORE
