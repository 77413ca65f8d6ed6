// The stand-ins for key storage, stores and chains keep what they are given, and can refuse.
#include <gtest/gtest.h>

#include "tests/support/test_certificates.h"

namespace {

using namespace CORE;
using support::TestCertificate;

UniqueCertStore machineStore(const wchar_t* name) {
    return UniqueCertStore{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name)};
}

Bytes exported(NCRYPT_KEY_HANDLE key) {
    Bytes blob(8192);
    DWORD size = 0;
    NCryptExportKey(key, 0, LEGACY_RSAPRIVATE_BLOB, nullptr, blob.data(), blob.size(), &size, 0);
    blob.resize(size);
    return blob;
}

UniqueNcrypt keyOf(PCCERT_CONTEXT certificate) {
    UniqueNcrypt key;
    CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, key.put(), nullptr,
                                      nullptr);
    return key;
}

TEST(KeyStorageStandIn, KeepsAKeyUntilItIsDeleted) {
    constexpr DWORD kMachine = NCRYPT_MACHINE_KEY_FLAG;
    UniqueNcrypt provider, key, again;
    ASSERT_EQ(NCryptOpenStorageProvider(provider.put(), MS_KEY_STORAGE_PROVIDER, 0), 0);
    ASSERT_EQ(NCryptCreatePersistedKey(provider.get(), key.put(), L"RSA", L"kept", 0, kMachine), 0);
    DWORD policy = NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    ASSERT_EQ(NCryptSetProperty(key.get(), NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<BYTE*>(&policy), 4, 0), 0);
    ASSERT_EQ(NCryptFinalizeKey(key.get(), 0), 0);

    EXPECT_EQ(NCryptOpenKey(provider.get(), again.put(), L"kept", 0, 0), NTE_BAD_KEYSET) << "not a key of the user";
    EXPECT_EQ(NCryptCreatePersistedKey(provider.get(), again.put(), L"RSA", L"kept", 0, kMachine), NTE_EXISTS);
    ASSERT_EQ(NCryptOpenKey(provider.get(), again.put(), L"kept", 0, kMachine), 0);
    EXPECT_FALSE(exported(key.get()).empty());
    EXPECT_EQ(exported(again.get()), exported(key.get()));

    const NCRYPT_KEY_HANDLE deleted = key.release();
    EXPECT_EQ(NCryptDeleteKey(deleted, 0), 0);
    EXPECT_EQ(NCryptFreeObject(deleted), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptOpenKey(provider.get(), again.put(), L"kept", 0, kMachine), NTE_BAD_KEYSET);
}

TEST(KeyStorageStandIn, FindsTheKeyOfACertificateAndHonoursItsExportPolicy) {
    const auto made = TestCertificate::selfSigned({.subject = "/O=Firm/CN=host"});
    made.install({.store = L"open"});
    made.install({.store = L"locked", .exportable = false, .container = L"locked"});

    EXPECT_EQ(exported(keyOf(support::certificatesIn(L"open").at(0).get()).get()), made.privateKey);
    const UniqueNcrypt locked = keyOf(support::certificatesIn(L"locked").at(0).get());
    EXPECT_TRUE(locked);
    EXPECT_TRUE(exported(locked.get()).empty());
    EXPECT_FALSE(keyOf(made.context().get()));
}

TEST(StoreStandIn, ChangesAreWrittenWhileTheStoreIsOpen) {
    const auto made = TestCertificate::selfSigned({.subject = "/CN=host", .bits = 1024});
    const UniqueCertStore store = machineStore(L"changes");
    UniqueCertificate stored;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), made.context().get(), CERT_STORE_ADD_NEW, stored.put()));

    wchar_t name[16] = L"renamed";
    const CRYPT_DATA_BLOB value{sizeof L"renamed", reinterpret_cast<BYTE*>(name)};
    ASSERT_TRUE(CertSetCertificateContextProperty(stored.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &value));
    CertGetNameStringW(support::certificatesIn(L"changes").at(0).get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr,
                       name, std::size(name));
    EXPECT_STREQ(name, L"renamed");

    ASSERT_TRUE(CertDeleteCertificateFromStore(stored.release()));
    EXPECT_TRUE(support::certificatesIn(L"changes").empty());
}

TEST(StoreStandIn, ALookAlikeIsNotTheExistingCertificate) {
    const support::CertificateOrder order{.subject = "/CN=twin", .serial = "42", .bits = 1024};
    const auto genuine = TestCertificate::selfSigned(order), forged = TestCertificate::selfSigned(order);
    genuine.install({.store = L"twins"});
    const auto exists = [](const TestCertificate& wanted) {
        return !!UniqueCertificate{CertFindCertificateInStore(machineStore(L"twins").get(), X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, wanted.context().get(), nullptr)};
    };
    EXPECT_TRUE(exists(genuine));
    EXPECT_FALSE(exists(forged));
}

TEST(StoreStandIn, ThePhysicalStoreCanBeOpenedFromItsDescription) {
    TestCertificate::selfSigned({.subject = "/CN=user", .bits = 1024})
        .install({.location = CERT_SYSTEM_STORE_CURRENT_USER});
    UniqueCertStore store;
    const auto open = [](const void*, DWORD, LPCWSTR, CERT_PHYSICAL_STORE_INFO* info, void*, void* result) -> BOOL {
        static_cast<UniqueCertStore*>(result)->reset(CertOpenStore(info->pszOpenStoreProvider, info->dwOpenEncodingType,
                                                                   0, info->dwOpenFlags, info->OpenParameters.pbData));
        return TRUE;
    };
    ASSERT_TRUE(CertEnumPhysicalStore(L"MY", CERT_SYSTEM_STORE_CURRENT_USER, &store, open));
    EXPECT_TRUE(UniqueCertificate{CertEnumCertificatesInStore(store.get(), nullptr)});
}

}  // namespace
