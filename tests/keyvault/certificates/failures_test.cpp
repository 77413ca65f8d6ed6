// What the operations do when Windows fails under them, or would show a dialog.
#include <relaymesh/coremsgbox.h>

#include <cryptuiapi.h>

#include <atomic>

#include "tests/keyvault/certificates/certificate_fixture.h"
#include "wine/stand_in.h"

namespace {

using namespace support;

// While these are off, the replacements below pass calls on to the real functions.
std::atomic<bool> g_failAfterFirst{false};
std::atomic<bool> g_denyStores{false};
std::atomic<bool> g_denyKeyDeletion{false};
std::string g_displayed;

// The first call has no previous certificate and succeeds, so the failure comes after one
// certificate was delivered. The real function frees the previous context even when it fails, and
// callers rely on that. The error differs from CRYPT_E_NOT_FOUND, which marks the normal end of a
// store.
PCCERT_CONTEXT WINAPI enumCertificates(HCERTSTORE store, PCCERT_CONTEXT previous) {
    if (!previous || !g_failAfterFirst) return RMX_REAL(L"crypt32.dll", CertEnumCertificatesInStore)(store, previous);
    CertFreeCertificateContext(previous);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
}

HCERTSTORE WINAPI openStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY crypt, DWORD flags, const void* name) {
    if (!g_denyStores) return RMX_REAL(L"crypt32.dll", CertOpenStore)(provider, encoding, crypt, flags, name);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

// Refuses just the calls that delete a container; opening and creating keys still work.
BOOL WINAPI acquireContext(HCRYPTPROV* context, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
    if (!g_denyKeyDeletion || !(flags & CRYPT_DELETEKEYSET)) {
        return RMX_REAL(L"advapi32.dll", CryptAcquireContextW)(context, container, provider, type, flags);
    }
    SetLastError(NTE_PERM);
    return FALSE;
}

// Keeps the encoding of the certificate instead of opening a window that would wait for a user.
BOOL WINAPI viewCertificate(const CRYPTUI_VIEWCERTIFICATE_STRUCTW* view, BOOL*) {
    g_displayed = asText({view->pCertContext->pbCertEncoded, view->pCertContext->cbCertEncoded});
    return TRUE;
}

class FailuresTest : public CertificateTest {
protected:
    // Runs before the base class destructors, so their cleanup and the next test meet the real
    // functions again.
    ~FailuresTest() override { g_failAfterFirst = g_denyStores = g_denyKeyDeletion = false; }
};

TEST_F(FailuresTest, AListThatWasCutShortIsAnError) {
    // Two certificates are needed: with one, the listing would hand over nothing after which a
    // second certificate is lost.
    for (int i = 0; i < 2; ++i) installed({.subject = "/CN=a"}, {.friendlyName = L"A"});
    g_failAfterFirst = true;
    const VaultAnswer answer = tryVault(L"getEndEntityCertificates", {{L"FriendlyName", L"A"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), L"The certificate list is incomplete");
    // The certificate that was read before the failure is not handed out as if it were the whole
    // list.
    EXPECT_EQ(answer.data, "");
}

TEST_F(FailuresTest, AStoreThatCannotBeOpenedIsNamedAsTheReason) {
    g_denyStores = true;
    EXPECT_EQ(refusal(L"GetCertificateChain"), L"Failed to create server cert store");
    EXPECT_EQ(refusal(L"removeCertificate", {{L"IssuerName", L"CN=a"}}, "\1"), L"Failed to create server cert store");

    const VaultAnswer answer =
        tryVault(L"AddSelfSignedCertificate", {{L"name", L"a"}, {L"friendlyName", L"A"}, {L"keyLength", 1024}});
    // 5 is ERROR_ACCESS_DENIED, the error that openStore sets.
    EXPECT_TRUE(answer.error().starts_with(L"Unable to open certificate store MY: 5"));
    EXPECT_EQ(answer.bag.getError(), DWORD{ERROR_ACCESS_DENIED});
}

TEST_F(FailuresTest, AKeyThatStaysFailsTheDeletion) {
    // A has expired, so purging picks it. B is valid and has both names of the later creation
    // request, which therefore has to delete it first.
    installed({.subject = "/CN=a", .fromDay = -9, .toDay = -1}, {.friendlyName = L"A"});
    installed({.subject = "/CN=b"}, {.friendlyName = L"B"});
    g_denyKeyDeletion = true;

    const VaultAnswer purge = tryVault(L"purgeInvalidCertificates", {{L"FriendlyName", L"A"}});
    EXPECT_FALSE(purge.ok);
    EXPECT_EQ(purge.bag, bagOf({{L"ErrorText", L"Unable to delete certificate"}, {L"nDeleted", L"0"}}));
    const VaultAnswer overwrite =
        tryVault(L"AddSelfSignedCertificate", {{L"name", L"b"}, {L"friendlyName", L"B"}, {L"keyLength", 1024}});
    // NTE_PERM is a signed HRESULT in the Windows headers, hence the cast to the unsigned type of
    // getError().
    EXPECT_EQ(overwrite.bag.getError(), static_cast<DWORD>(NTE_PERM));
}

TEST_F(FailuresTest, DisplayingGivesNoVerdict) {
    const std::string der = asText(TestCertificate::selfSigned({.subject = "/CN=a", .bits = 1024}).der);
    const VaultAnswer answer =
        vault(L"ValidateCertificateChain", {{L"hostname", L"a"}, {L"displayOnly", L"true"}}, listOf({der}));
    // An empty bag means that neither success nor failure of the validation is reported.
    EXPECT_EQ(answer.bag.size(), 0U);
    // Without an interactive session the dialog function must not be reached, and the text stays
    // empty.
    EXPECT_EQ(g_displayed, CORE::coremsgbox::isInteractive() ? der : "");
}

}  // namespace

RMX_REPLACE(CertEnumCertificatesInStore, enumCertificates);
RMX_REPLACE(CertOpenStore, openStore);
RMX_REPLACE(CryptAcquireContextW, acquireContext);
RMX_REPLACE(CryptUIDlgViewCertificateW, viewCertificate);
