#include "libs/keyvault/legacy/legacy_tree.h"

#include "libs/common/last_error_text.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

bool readRecord(HKEY tree, const KeyName& name, Bytes& record) {
    if (!isStorableName(name.name)) return errorOk(ERROR_INVALID_NAME, "RegOpenKeyExW");
    const UniqueKey key = openRegistryKey(tree, name.name, KEY_READ);
    if (!key) {
        SysMessage(kError, L"KeyVault RegOpenKeyEx of %s FAILED, error=%s", name.name, lastErrorText());
        return false;
    }
    DWORD type = REG_NONE;
    if (const LSTATUS error = readRegistryValue(key.get(), wstr{name.gen}, type, record)) {
        SysMessage(kError, L"KeyVault RegQueryValueEx FAILED, error=%s", wstr::formatError(error));
        return false;
    }
    return type == REG_BINARY || logFailure(L"KeyVault generation data NOT binary");
}

bool verify(const RecordParts& record, const CapiContainer& signer) {
    UniqueCapiHash hash;
    if (!winOk(CryptCreateHash(signer.context.get(), CALG_SHA_256, 0, 0, hash.put()), "CryptCreateHash") ||
        !winOk(CryptHashData(hash.get(), record.signedBytes.data(), sizeOf(record.signedBytes), 0), "CryptHashData")) {
        return false;
    }
    if (CryptVerifySignatureW(hash.get(), record.signature.data(), sizeOf(record.signature), signer.keyPair.get(),
                              nullptr, 0)) {
        return true;
    }
    SysMessage(kError, L"KeyVault cannot verify signature, error = %s", lastErrorText());
    return false;
}

}  // namespace

std::optional<RecordParts> LegacyTree::readVerified(const KeyName& name, Bytes& bytes) const {
    if (!readRecord(records.key.get(), name, bytes)) return std::nullopt;
    const auto parts = splitRecord(bytes);
    if (parts && verify(*parts, signer)) return parts;
    if (!parts) logFailure(L"KeyVault registry data BAD CONTENT");
    logFailure(L"KeyVault registry data BAD SIGNATURE");
    return std::nullopt;
}

UniqueKey openLegacyModuleKey(HKEY root, const wstr& module, REGSAM access) {
    UniqueKey key = openRegistryKey(root, module, access);
    return key ? std::move(key) : openRegistryKey(root, containerPrefix(module), access);
}

std::unique_ptr<LegacyTree> openPublisherTree(const wstr& publisher) {
    auto tree = std::make_unique<LegacyTree>();
    tree->prefix = containerPrefix(publisher);
    const UniqueKey root = openRegistryKey(HKEY_LOCAL_MACHINE, productKeyPath(kLegacyRootKey), MAXIMUM_ALLOWED);
    if (const UniqueKey module = root ? openLegacyModuleKey(root.get(), publisher, MAXIMUM_ALLOWED) : UniqueKey{}) {
        tree->records = openKeyTrees(module.get()).current;
    }
    const bool opened = winOk(static_cast<bool>(tree->records.key), "RegOpenKeyExW") &&
                        openContainer(tree->signerName(), 0, tree->signer) &&
                        (tree->signer.keyPair || logFailure(L"loadSharedCAPI missing publisher info"));
    return opened ? std::move(tree) : nullptr;
}

}  // namespace CORE
