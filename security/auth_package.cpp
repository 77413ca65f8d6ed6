#include <relaymesh/auth_package.h>

#include "security/auth_package_int.h"

namespace CORE {
namespace {

channelErrorTypes failureCodeOf(const wstr& packageName) {
    constexpr std::pair<const wchar_t*, channelErrorTypes> kOwnCodes[] = {
        {kPackageSspi, channelErrorTypes::authSspi},
        {kPackageTicketSsl, channelErrorTypes::authTicketSsl},
        {kPackageCertSsl, channelErrorTypes::authCertSsl},
    };
    for (const auto& [name, code] : kOwnCodes) {
        if (packageName.equalsi(name)) return code;
    }
    return channelErrorTypes::authPackage;
}

}  // namespace

AuthPackageInt& AuthPackageInt::attach(AuthPackage& package, const wstr& name) {
    package.private_ = std::make_shared<AuthPackageInt>();
    package.private_->name = name;
    package.private_->failureCode = failureCodeOf(name);
    return *package.private_;
}

AuthPackage::AuthPackage() = default;

AuthPackage::AuthPackage(const AuthPackage& other) : private_{other.private_}, lastStatus_{other.getLastStatus()} {}

AuthPackage& AuthPackage::operator=(const AuthPackage& other) {
    private_ = other.private_;
    lastStatus_ = other.getLastStatus();
    return *this;
}

AuthPackage::~AuthPackage() = default;

void AuthPackage::PackageSetup(PropertyBag&) {}

void AuthPackage::queryInfo(int, PropertyBag&) {}

bool AuthPackage::authenticated() {
    return true;
}

bool AuthPackage::encrypting() {
    return true;
}

bool AuthPackage::canImpersonate() {
    return false;
}

void AuthPackage::getCapabilities(PropertyBag&) {}

bool AuthPackage::Impersonate() {
    return false;
}

void AuthPackage::RevertToSelf() {}

uint32_t AuthPackage::getProtocolMinor() const {
    return private_ ? private_->protocolMinor : AuthPackageInt::kNoProtocolMinor;
}

void AuthPackage::setPackageInfo(wstr info) {
    if (private_) private_->packageInfo = std::move(info);
}

void AuthPackage::setTimeout(uint32_t milliseconds) {
    if (private_) private_->timeoutMs = milliseconds;
}

}  // namespace CORE
