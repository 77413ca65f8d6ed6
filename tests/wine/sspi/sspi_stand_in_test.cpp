// The packages' tests mean something only if the stand-ins below them can say no.
#include <gmock/gmock.h>

#include "wine/sspi/accounts.h"
#include "wine/sspi/provider.h"

#include <schannel.h>
#include <wincrypt.h>

namespace standin {
namespace {

using CORE::Bytes;

class Side {
public:
    Side(const Package& package, bool server, void* authData = nullptr) : server_{server} {
        status = AcquireCredentialsHandleW(nullptr, package.description.Name,
                                           server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr, authData,
                                           nullptr, nullptr, &credentials_, nullptr);
    }

    ~Side() {
        DeleteSecurityContext(&context);
        FreeCredentialsHandle(&credentials_);
    }

    Bytes step(Bytes token) {
        Bytes answer(32768);
        SecBuffer in = bufferOver(token, SECBUFFER_TOKEN), out = bufferOver(answer, SECBUFFER_TOKEN);
        SecBufferDesc input{0, 1, &in}, output{0, 1, &out};
        CtxtHandle* existing = context.dwLower ? &context : nullptr;
        ULONG granted;
        status = server_ ? AcceptSecurityContext(&credentials_, existing, &input, 0x1C, 0, &context, &output, &granted,
                                                 nullptr)
                         : InitializeSecurityContextW(&credentials_, existing, nullptr, 0x1C, 0, 0, &input, 0, &context,
                                                      &output, &granted, nullptr);
        answer.resize(out.cbBuffer);
        return answer;
    }

    SECURITY_STATUS status;
    CtxtHandle context{};

private:
    bool server_;
    CredHandle credentials_{};
};

bool connect(Side& client, Side& server) {
    Bytes token = client.step({});
    while (client.status == SEC_I_CONTINUE_NEEDED) {
        token = server.step(token);
        if (FAILED(server.status)) return false;
        token = client.step(token);
    }
    return client.status == SEC_E_OK && server.status == SEC_E_OK;
}

bool impersonatesAdministrator(Side& server) {
    alignas(SID) uint8_t sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
    BOOL member = FALSE;
    EXPECT_EQ(ImpersonateSecurityContext(&server.context), SEC_E_OK);
    EXPECT_TRUE(CheckTokenMembership(nullptr, sid, &member));
    EXPECT_EQ(RevertSecurityContext(&server.context), SEC_E_OK);
    return member;
}

TEST(NegotiateStandIn, ChecksThePasswordAndImpersonatesWithTheAccountsRights) {
    ASSERT_TRUE(addAccount(L"lab", L"ann", L"right", Rights::User));
    const struct {
        std::wstring user, password;
        bool admitted;
    } cases[] = {{L"ANN", L"right", true}, {L"ann", L"wrong", false}, {L"bob", L"right", false}};

    for (auto [user, password, admitted] : cases) {
        const auto text = [](std::wstring& from) { return reinterpret_cast<unsigned short*>(from.data()); };
        std::wstring domain = L"lab";
        SEC_WINNT_AUTH_IDENTITY_W identity{text(user), 3, text(domain), 3, text(password), 5, 2};
        Side client{kNegotiate, false, &identity}, server{kNegotiate, true};
        ASSERT_EQ(connect(client, server), admitted);
        if (!admitted) continue;
        EXPECT_FALSE(impersonatesAdministrator(server));

        // Who connects while impersonating passes the lesser rights on.
        ImpersonateSecurityContext(&server.context);
        Side onward{kNegotiate, false};
        RevertSecurityContext(&server.context);
        Side next{kNegotiate, true};
        ASSERT_TRUE(connect(onward, next));
        EXPECT_FALSE(impersonatesAdministrator(next));
    }
}

TEST(NegotiateStandIn, AMessageOpensOnce) {
    Side client{kNegotiate, false}, server{kNegotiate, true};
    ASSERT_TRUE(connect(client, server));
    EXPECT_TRUE(impersonatesAdministrator(server));

    Bytes sealed(20 + 100'000, 7);
    SecBuffer parts[] = {bufferOver(std::span{sealed}.first(20), SECBUFFER_TOKEN),
                         bufferOver(std::span{sealed}.subspan(20), SECBUFFER_DATA)};
    SecBufferDesc message{0, 2, parts};
    ASSERT_EQ(EncryptMessage(&client.context, 0, &message, 0), SEC_E_OK);
    EXPECT_LT(std::ranges::count(sealed, 7), 1000);

    for (const SECURITY_STATUS expected : {SEC_E_OK, SEC_E_MESSAGE_ALTERED}) {
        Bytes received = sealed;
        parts[0] = bufferOver(received, SECBUFFER_STREAM);
        ASSERT_EQ(DecryptMessage(&server.context, &message, 0, nullptr), expected);
        if (expected == SEC_E_OK) EXPECT_EQ(std::ranges::count(bytesOf(parts[1]), 7), 100'000);
    }
}

TEST(SecureChannelStandIn, NeedsTheCertificatesKeyAndRefusesAnAlteredRecord) {
    wchar_t container[] = L"server";
    HCRYPTPROV provider;
    HCRYPTKEY key;
    ASSERT_TRUE(CryptAcquireContextW(&provider, container, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, 1024 << 16 | CRYPT_EXPORTABLE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    uint8_t emptyName[] = {0x30, 0};
    CERT_NAME_BLOB subject{sizeof emptyName, emptyName};
    CRYPT_KEY_PROV_INFO place{.pwszContainerName = container, .dwProvType = PROV_RSA_FULL, .dwKeySpec = AT_KEYEXCHANGE};
    PCCERT_CONTEXT whole = CertCreateSelfSignCertificate(0, &subject, 0, &place, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(whole);
    PCCERT_CONTEXT keyless =
        CertCreateCertificateContext(X509_ASN_ENCODING, whole->pbCertEncoded, whole->cbCertEncoded);

    SCHANNEL_CRED serving{.dwVersion = SCHANNEL_CRED_VERSION, .cCreds = 1, .paCred = &keyless};
    EXPECT_EQ(Side(kSecureChannel, true, &serving).status, SEC_E_NO_CREDENTIALS);

    serving.paCred = &whole;
    SCHANNEL_CRED calling{.dwVersion = SCHANNEL_CRED_VERSION, .dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION};
    Side client{kSecureChannel, false, &calling}, server{kSecureChannel, true, &serving};
    ASSERT_TRUE(connect(client, server));

    for (const SECURITY_STATUS expected : {SEC_E_OK, SEC_E_DECRYPT_FAILURE}) {
        Bytes record(kTlsHeaderSize + 50 + kTlsTrailerSize, 7);
        const std::span all{record};
        SecBuffer parts[4] = {bufferOver(all.first(kTlsHeaderSize), SECBUFFER_STREAM_HEADER),
                              bufferOver(all.subspan(kTlsHeaderSize, 50), SECBUFFER_DATA),
                              bufferOver(all.last(kTlsTrailerSize), SECBUFFER_STREAM_TRAILER)};
        SecBufferDesc message{0, 4, parts};
        ASSERT_EQ(EncryptMessage(&client.context, 0, &message, 0), SEC_E_OK);
        if (expected != SEC_E_OK) record[20] ^= 1;
        parts[0] = bufferOver(all, SECBUFFER_DATA);
        ASSERT_EQ(DecryptMessage(&server.context, &message, 0, nullptr), expected);
        if (expected == SEC_E_OK) EXPECT_EQ(std::ranges::count(bytesOf(parts[1]), 7), 50);
    }
}

}  // namespace
}  // namespace standin
