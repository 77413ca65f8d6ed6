#include <relaymesh/auth_client.h>

#include "security/auth_package_int.h"

namespace CORE {
namespace {

constexpr unsigned long kNoPackage = ERROR_DEV_NOT_EXIST;

unsigned long statusOf(const AuthPackage& package, bool succeeded) {
    if (succeeded) return ERROR_SUCCESS;
    const unsigned long status = package.getLastStatus();
    return status != ERROR_SUCCESS ? status : ERROR_INVALID_FUNCTION;
}

}  // namespace

struct AuthClient::AuthClientInt {
    /// An exchange that has failed cannot go on.
    unsigned long endStep(bool succeeded) {
        const unsigned long status = statusOf(*package, succeeded);
        if (!succeeded) package.reset();
        return status;
    }

    std::unique_ptr<AuthPackage> package;
    bool server = false;
};

AuthClient::AuthClient() : private_{std::make_shared<AuthClientInt>()} {}
AuthClient::AuthClient(const AuthClient&) = default;
AuthClient& AuthClient::operator=(const AuthClient&) = default;
AuthClient::~AuthClient() = default;

unsigned long AuthClient::initiate(const wchar_t* packageName, PropertyBag& setup, MsgBinary* firstToken,
                                   const wchar_t* first, const wchar_t* second, const wchar_t* third) {
    auto& [package, server] = *private_;
    server = !firstToken;
    package.reset();
    if (!packageName) return ERROR_INVALID_PARAMETER;
    package.reset(AuthPackage::CreateAuthPackage(packageName));
    if (!package) return kNoPackage;

    AuthPackageInt::attach(*package, packageName);
    package->PackageSetup(setup);
    bool done = false;
    if (server) return private_->endStep(package->serverSetup(done));
    firstToken->clear();
    return private_->endStep(package->clientSetup(first, second, third) &&
                             package->clientStep(nullptr, *firstToken, done));
}

unsigned long AuthClient::consumeToken(MsgBinary& in, MsgBinary& out, bool& done) {
    const auto& [package, server] = *private_;
    if (!package) return kNoPackage;
    // A token of its own, so that a step without output leaves nothing stale and `out` may be `in`.
    MsgBinary token;
    const bool succeeded = server ? package->serverStep(in, token, done) : package->clientStep(&in, token, done);
    out = std::move(token);
    return private_->endStep(succeeded);
}

unsigned long AuthClient::wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) {
    const auto& package = private_->package;
    return package ? statusOf(*package, package->wrap(data, header, trailer)) : kNoPackage;
}

unsigned long AuthClient::unwrap(MsgBinary& data, MsgBinary* plain) {
    const auto& package = private_->package;
    return package ? statusOf(*package, package->unwrap(data, plain)) : kNoPackage;
}

void AuthClient::getCapabilities(PropertyBag& out) {
    if (private_->package) private_->package->getCapabilities(out);
}

}  // namespace CORE
