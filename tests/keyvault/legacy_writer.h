// Stores keys as the versions on CryptoAPI did.
#pragma once

#include "libs/common/crypto_handles.h"
#include "tests/keyvault/vault_fixture.h"

namespace support {

/// A CryptoAPI plaintext blob of an AES-256 key.
std::string plainKeyBlob(const std::string& keyBytes);

/// Opens a machine container; `flags` may create it. None on failure.
CORE::UniqueCapiContext machineContainer(const std::wstring& name, DWORD flags = 0);

std::string exportedBlob(HCRYPTKEY key, DWORD blobType);

class LegacyWriter {
public:
    /// The key that enciphers a record: generation 1 of `name`, which has these bytes.
    struct Under {
        const wchar_t* name;
        std::string keyBytes;
    };

    /// Writes into tree 1 of the registry key `keyName`, with a new key pair in the module's container.
    LegacyWriter(RegistryFixture& registry, const std::wstring& module, const std::wstring& keyName);

    void addMaster(const wchar_t* name, int generation, const std::string& keyBytes);
    void addKey(const wchar_t* name, int generation, const std::string& keyBytes, const Under& master);
    void addData(const wchar_t* name, const std::string& data, const Under& key);
    /// Returns the public blob.
    std::string addKeyPair(const wchar_t* name, const Under& master);

    std::wstring recordPath(const std::wstring& name, int generation) const;
    std::string treeKeyBlob() const { return exportedBlob(treeKey_.get(), PRIVATEKEYBLOB); }

private:
    void add(const wchar_t* name, int generation, VaultItems items, std::string blob, const Under* under);

    RegistryFixture& registry_;
    std::wstring prefix_;
    std::wstring tree_;
    CORE::UniqueCapiContext context_;
    CORE::UniqueCapiKey treeKey_;
};

}  // namespace support
