#include "tests/keyvault/legacy_writer.h"

#include "libs/keyvault/store/record_format.h"

namespace support {
namespace {

using namespace CORE;

constexpr DWORD kPairBits = 1024;
constexpr DWORD kSignatureSize = kPairBits / 8;

BYTE* bytesOf(std::string& text) {
    return reinterpret_cast<BYTE*>(text.data());
}

UniqueCapiKey makePair(const std::wstring& container, UniqueCapiContext& context) {
    HCRYPTPROV none = 0;
    CryptAcquireContextW(&none, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET);
    context = machineContainer(container, CRYPT_NEWKEYSET);
    UniqueCapiKey key;
    EXPECT_TRUE(CryptGenKey(context.get(), AT_KEYEXCHANGE, kPairBits << 16 | CRYPT_EXPORTABLE, key.put()));

    // A pair is saved only when its handles are released.
    key.reset();
    context.reset();
    context = machineContainer(container);
    EXPECT_TRUE(CryptGetUserKey(context.get(), AT_KEYEXCHANGE, key.put()));
    return key;
}

void encrypt(HCRYPTKEY key, std::string& blob) {
    auto size = static_cast<DWORD>(blob.size());
    blob.resize(size + kSignatureSize);
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, bytesOf(blob), &size, blob.size()));
    blob.resize(size);
}

}  // namespace

std::string plainKeyBlob(const std::string& keyBytes) {
    return std::string{"\x08\x02\0\0\x10\x66\0\0\x20\0\0\0", 12} + keyBytes;
}

UniqueCapiContext machineContainer(const std::wstring& name, DWORD flags) {
    UniqueCapiContext context;
    CryptAcquireContextW(context.put(), name.c_str(), nullptr, PROV_RSA_AES, CRYPT_MACHINE_KEYSET | flags);
    return context;
}

std::string exportedBlob(HCRYPTKEY key, DWORD blobType) {
    DWORD size = 4096;
    std::string blob(size, '\0');
    EXPECT_TRUE(CryptExportKey(key, 0, blobType, 0, bytesOf(blob), &size));
    return blob.substr(0, size);
}

LegacyWriter::LegacyWriter(RegistryFixture& registry, const std::wstring& module, const std::wstring& keyName)
    : registry_{registry},
      prefix_{L"ostrel_pelm_" + module},
      tree_{L"KeyVault\\" + keyName + L"\\1"},
      treeKey_{makePair(prefix_ + L'1', context_)} {}

void LegacyWriter::addMaster(const wchar_t* name, int generation, const std::string& keyBytes) {
    add(name, generation, {{L"type", L"MasterKey"}, {L"subType", L"Symmetric"}, {L"keyLength", 256}},
        plainKeyBlob(keyBytes), nullptr);
}

void LegacyWriter::addKey(const wchar_t* name, int generation, const std::string& keyBytes, const Under& master) {
    add(name, generation, {{L"type", L"OperationalKey"}, {L"subType", L"Symmetric"}, {L"keyLength", 256}},
        plainKeyBlob(keyBytes), &master);
}

void LegacyWriter::addData(const wchar_t* name, const std::string& data, const Under& key) {
    add(name, 1, {{L"type", L"ApplicationData"}}, data, &key);
}

std::string LegacyWriter::addKeyPair(const wchar_t* name, const Under& master) {
    UniqueCapiContext context;
    const UniqueCapiKey pair = makePair(prefix_ + name + L"#1", context);
    add(name, 1, {{L"type", L"OperationalKey"}, {L"subType", L"Asymmetric"}, {L"keyLength", kPairBits}}, {}, &master);
    return exportedBlob(pair.get(), PUBLICKEYBLOB);
}

std::wstring LegacyWriter::recordPath(const std::wstring& name, int generation) const {
    return tree_ + L'\\' + name + L'\\' + std::to_wstring(generation);
}

void LegacyWriter::add(const wchar_t* name, int generation, VaultItems items, std::string blob, const Under* under) {
    items.insert(items.end(),
                 {{L"name", name}, {L"generation", generation}, {L"persist", L"true"}, {L"cryptHandle", 7}});
    UniqueCapiKey encipher;
    if (under) {
        items.insert(items.end(), {{L"encipherName", under->name}, {L"encipherGen", 1}});
        std::string key = plainKeyBlob(under->keyBytes);
        EXPECT_TRUE(CryptImportKey(context_.get(), bytesOf(key), key.size(), 0, 0, encipher.put()));
    }
    if (!blob.empty()) encrypt(under ? encipher.get() : treeKey_.get(), blob);

    SecretBytes record = buildRecord(byteView(blob.data(), blob.size()), itemsOf(items), kSignatureSize);
    const auto signedSize = static_cast<DWORD>(record.size() - kSignatureSize);
    DWORD size = kSignatureSize;
    UniqueCapiHash hash;
    EXPECT_TRUE(CryptCreateHash(context_.get(), CALG_SHA_256, 0, 0, hash.put()) &&
                CryptHashData(hash.get(), record.data(), signedSize, 0) &&
                CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, &record[signedSize], &size));
    registry_.setRaw(recordPath(name, generation), REG_BINARY, std::string{record.begin(), record.end()});
}

}  // namespace support
