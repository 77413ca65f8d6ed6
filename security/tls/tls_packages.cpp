// How the TLS packages come into use: registered for a server, and through the two connect functions of a client.
#include "security/tls/tls_packages.h"

#include <relaymesh/log.h>
#include <relaymesh/relaymesh.h>

#include "messaging/channel/message_channel.h"
#include "security/auth_package_int.h"
#include "security/tls/auth_cert_ssl.h"
#include "security/tls/auth_ticket_ssl.h"
#include "security/tls/machine_store.h"
#include "security/tls/own_certificate.h"
#include "workers/framework.h"
#include "workers/hooks.h"

namespace CORE {

constinit ProcessWide<CertificateLocks> g_certificateLocks;

namespace {

/// A client may connect without ever having called Start or Ready.
void ensurePackage(const wchar_t* name, AuthPackageFactory factory) {
    framework().ensureAuthPackages();
    AuthPackage::AddAuthPackage(name, factory);
}

}  // namespace

void addTlsPackages() {
    AuthPackage::AddAuthPackage(kPackageTicketSsl, AuthTICKETSSL::create);
    AuthPackage::AddAuthPackage(kPackageCertSsl, AuthCERTSSL::create);
}

MessageChannel* Relaymesh::ConnectChannelByTicket(channelTypes type, const wchar_t* ticket, const wchar_t* machine,
                                                  const wchar_t* custom, const wchar_t* package,
                                                  const wchar_t* thumbprintSpec, channelErrorTypes* error) {
    ensurePackage(kPackageTicketSsl, AuthTICKETSSL::create);
    const ConnectRequest request{.type = type,
                                 .credential = noneIfEmpty(thumbprintSpec),
                                 .machine = noneIfEmpty(machine),
                                 .ticket = ticket,
                                 .packages = noneIfEmpty(package)};
    if (const Connector connect = builtInConnector(type)) return connect(request, error).detach();

    if (const CustomConnector connect = framework().customConnector; connect && type == channelTypes::external) {
        if (MessageChannel* channel = connect(nullptr, nullptr, request.machine, nullptr, custom, nullptr, ticket)) {
            return channel;
        }
    }
    SysMessage(kError, L"ConnectChannelByTicket called with bad channel type, type=%u", static_cast<uint32_t>(type));
    return nullptr;
}

MessageChannel* Relaymesh::ConnectChannelByCertSsl(channelTypes type, const wchar_t* machine, const wchar_t* workerName,
                                                   PropertyBag setup, unsigned short port, channelErrorTypes* error) {
    ensurePackage(kPackageCertSsl, AuthCERTSSL::create);
    if (error) *error = channelErrorTypes::authCertSsl;
    if (!noneIfEmpty(workerName)) {
        SysMessage(kWarn, L"ConnectChannelByCertSsl need workerName");
        return nullptr;
    }
    setup.set(kSetupAuthPackage, kPackageCertSsl);
    setup.set(kSetupWorkerName, workerName);
    if (!selectClientCertificate(setup)) {
        SysMessage(kWarn, L"ConnectChannelByCertSsl cert not found");
        return nullptr;
    }
    const Connector connect = builtInConnector(type);
    if (!connect) {
        SysMessage(kWarn, L"ConnectChannelByCertSsl bad channel type, type=%u", static_cast<uint32_t>(type));
        return nullptr;
    }
    Ref<MessageChannel> channel = connect(
        {.type = type, .machine = noneIfEmpty(machine), .packages = kPackageCertSsl, .port = port, .setup = &setup},
        error);
    if (channel && error) *error = channelErrorTypes::noError;
    return channel.detach();
}

}  // namespace CORE
