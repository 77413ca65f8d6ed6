// What the vault computes, judged by the openssl command.
#include <algorithm>

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

using namespace support;
using testing::HasSubstr;
using CryptographyTest = VaultTest;

const std::string kIv = "0123456789abcdef";
const std::string kText = "Thirty-three bytes of plain text.";
// Only "openssl rsa" reads CryptoAPI's blobs. Each of these starts a command that uses the one in the file "key".
const std::string kWithPrivateKey = "openssl rsa -inform MSBLOB -in key -out pem && openssl pkeyutl -inkey pem ";
const std::string kWithPublicKey =
    "openssl rsa -pubin -inform MSBLOB -in key -out pem && openssl pkeyutl -pubin -inkey pem ";

std::string reversed(std::string bytes) {
    std::ranges::reverse(bytes);
    return bytes;
}

VaultItem transform(const VaultItems& items) {
    return {L"transform", itemsOf(items)};
}

std::string aes(const char* options, const std::string& key, const std::string& iv, const std::string& data) {
    return judge("openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc " + options + " -K " + hexOf(key) +
                     " -iv " + hexOf(iv) + " -in in -out out",
                 {{L"in", data}});
}

std::string pbkdf2(const char* hash, const std::string& password, const std::string& salt, int iterations, int size) {
    return judge("openssl kdf -binary -out out -keylen " + std::to_string(size) + " -kdfopt digest:" + hash +
                 " -kdfopt hexpass:" + hexOf(password) + " -kdfopt hexsalt:" + hexOf(salt) +
                 " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
}

std::string digestOf(const std::string& hash, const std::string& data) {
    return judge("openssl dgst -" + hash + " -binary -out out in", {{L"in", data}});
}

std::wstring idOf(const std::string& proof) {
    return widen(judge("openssl dgst -sha1 -binary in | openssl base64 -A -out out", {{L"in", proof}}));
}

/// The key blob of the first record that "export" or "getKey" gives, unwrapped by openssl.
std::string exportedBlob(const wchar_t* operation, const wchar_t* name) {
    vault(L"addKey", {{L"name", L"Wrap"}, {L"length", 256}});
    const std::string blob =
        vault(operation, {{L"name", name}, {L"encipherName", L"Wrap"}, transform({{L"KP_IV", kIv}})}).data;
    const std::string payload = aes("-d", rawKey(L"Wrap"), kIv, blob.substr(wordAt(blob, 4)));
    return payload.substr(4 + 24, wordAt(payload, 4 + 4));
}

/// A context leaves the vault in no request, so its record is opened with the root key.
std::string contextBytes(const RegistryFixture& registry, const std::wstring& name) {
    const std::string record = registry.get(storePath() + L"\\1\\" + name + L"\\1")->bytes;
    return judge(kWithPrivateKey + "-decrypt -in in -out out",
                 {{L"key", rootKeyBlob()}, {L"in", reversed(record.substr(24, wordAt(record, 4)))}});
}

TEST_F(CryptographyTest, AesGoesBothWays) {
    for (const int bits : {128, 192, 256}) {
        vault(L"addKey", {{L"name", L"K"}, {L"length", bits}});
        const std::string key = rawKey(L"K");
        ASSERT_EQ(key.size() * 8, size_t(bits));
        const VaultItems request{{L"name", L"K"}, transform({{L"XF_IV", kIv}, {L"KP_MODE", 1}})};
        EXPECT_EQ(aes("-d", key, kIv, vault(L"encipher", request, kText).data), kText);
        EXPECT_EQ(vault(L"decipher", request, aes("", key, kIv, kText)).data, kText);
    }

    const std::string key = rawKey(L"K"), zeros(16, 0);
    const VaultItems unpadded{{L"name", L"K"}, {L"extraBytes", 1}, transform({{L"KP_PADDING", 0}})};
    const std::string blocks = vault(L"encipher", unpadded, kText).data;
    EXPECT_EQ(blocks, aes("-nopad", key, zeros, kText.substr(0, 32)));
    EXPECT_EQ(vault(L"encipher", unpadded, kText).data, blocks) << "one call must not chain into the next";
    refusal(L"decipher", {{L"name", L"K"}}, blocks);
    EXPECT_EQ(vault(L"decipher", {{L"name", L"Absent"}}).data, "");
}

TEST_F(CryptographyTest, RsaGoesBothWaysWithEveryPadding) {
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 2048}});
    const std::string privateKey = exportedBlob(L"getKey", L"P");
    const std::string publicKey = vault(L"getPublic", {{L"name", L"P"}}).data;
    const std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:";
    const std::pair<VaultItems, std::string> paddings[] = {
        {{{L"XF_PAD_ALGID", L"SHA1"}}, ""},
        {{{L"XF_RSA_PADDING", 4}}, oaep + "sha256"},
        {{{L"XF_PAD_LABEL", std::string{"L"}}, {L"XF_PAD_ALGID", L"SHA384"}},
         oaep + "sha384 -pkeyopt rsa_oaep_label:4c"},
    };
    for (const auto& [items, options] : paddings) {
        const VaultItems request{{L"name", L"P"}, transform(items)};
        EXPECT_EQ(judge(kWithPrivateKey + "-decrypt -in in -out out" + options,
                        {{L"key", privateKey}, {L"in", reversed(vault(L"encipher", request, kText).data)}}),
                  kText);
        const std::string theirs =
            judge(kWithPublicKey + "-encrypt -in in -out out" + options, {{L"key", publicKey}, {L"in", kText}});
        EXPECT_EQ(vault(L"decipher", request, reversed(theirs)).data, kText);
    }
}

TEST_F(CryptographyTest, SignaturesVerifyForEachHash) {
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 2048}});
    const std::string key = vault(L"getPublic", {{L"name", L"P"}}).data;
    const std::pair<const wchar_t*, std::string> hashes[] = {
        {L"SHA1", "sha1"}, {L"SHA256", "sha256"}, {L"1.2.840.113549.1.1.12", "sha384"}, {L"SHA512", "sha512"}};
    for (const auto& [name, hash] : hashes) {
        const std::string digest = digestOf(hash, kText);
        const auto sign = [&](const VaultItems& how) {
            return vault(L"signHash", {{L"name", L"P"}, {L"binDataToSign", digest}, transform(how)})
                .bytes(L"binDataSigned");
        };
        const std::string signature = sign({{L"KP_ALGID", L"MD5"}, {L"7", name}});
        judge(kWithPublicKey + "-verify -in in -sigfile sig -pkeyopt digest:" + hash,
              {{L"key", key}, {L"in", digest}, {L"sig", signature}});
        EXPECT_EQ(sign({{L"XF_ALGID", name}, {L"ReverseBytes", L"false"}}), reversed(signature));
    }
    refusal(L"signHash", {{L"name", L"P"}, {L"binDataToSign", std::string(32, 'd')}, transform({{L"7", L"sha256"}})});
}

TEST_F(CryptographyTest, ACertificateRequestGetsTheVaultsKeyAndSignature) {
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 2048}});
    const std::string info = judge(
        "openssl req -new -newkey rsa:1024 -nodes -keyout other -subj /CN=node -addext subjectAltName=DNS:node.test "
        "-outform DER -out whole && openssl asn1parse -inform DER -in whole -strparse 4 -noout -out out");
    const std::string modulus = judge("openssl rsa -pubin -inform MSBLOB -in key -noout -modulus > out",
                                      {{L"key", vault(L"getPublic", {{L"name", L"P"}}).data}});
    const auto request = [](const std::string& data, const VaultItems& how) {
        return VaultItems{{L"name", L"P"}, {L"binDataToSign", data}, transform(how)};
    };

    const std::string der =
        vault(L"signPKCS10", request(info, {{L"7", L"SHA384"}, {L"ReverseBytes", 0}})).bytes(L"binDataSigned");
    EXPECT_THAT(judge("openssl req -inform DER -in in -verify -noout -text -modulus > out 2>&1", {{L"in", der}}),
                testing::AllOf(HasSubstr("verify OK"), HasSubstr("sha384WithRSAEncryption"), HasSubstr("DNS:node.test"),
                               HasSubstr(modulus)));
    EXPECT_EQ(vault(L"signPKCS10", request(info, {{L"7", L"SHA384"}})).bytes(L"binDataSigned"), reversed(der));
    EXPECT_NE(tryVault(L"signPKCS10", request(kText, {{L"7", L"SHA1"}})).text(L"ErrorCode"), L"");
}

TEST_F(CryptographyTest, ADerivedKeyIsTheHashOfItsSources) {
    vault(L"addMaster", {{L"name", L"M"}});
    vault(L"addContext", {{L"name", L"C"}, {L"length", 192}});
    vault(L"deriveKey", {{L"name", L"Abc"}, {L"deriveFromKey", L"M"}, {L"context", L"C"}});

    const std::string halfOfName{"A\0b\0c", 5};  // of "Abc#0" in UTF-16
    const std::string sources = reversed(exportedBlob(L"export", L"M").substr(12)) + contextBytes(registry, L"C");
    EXPECT_EQ(rawKey(L"Abc"), digestOf("sha256", sources + halfOfName).substr(0, 24));
    EXPECT_EQ(vault(L"info", {{L"name", L"Abc"}}).text(L"DerivedFromContext"), L"C#1");
}

TEST_F(CryptographyTest, IdentifiersAreReproducibleAndLeaveNoKeyContainer) {
    vault(L"addKey", {{L"name", L"K"}, {L"length", 128}});
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 2048}});
    vault(L"addContext", {{L"name", L"C"}, {L"length", 256}});
    const auto id = [](const wchar_t* name) { return vault(L"id", {{L"name", name}, {L"salt", kIv}}).text(L"id"); };

    EXPECT_EQ(id(L"K"), idOf(judge("openssl mac -binary -digest sha256 -macopt hexkey:" + hexOf(rawKey(L"K")) +
                                       " -in in -out out HMAC",
                                   {{L"in", "K#1" + kIv}})));
    EXPECT_EQ(id(L"P"), idOf(reversed(judge("openssl dgst -sha256 -keyform MSBLOB -sign key -out out in",
                                            {{L"key", exportedBlob(L"getKey", L"P")}, {L"in", "P#1" + kIv}}))));
    for (const wchar_t* containers : {L"HKLM\\Software\\Wine\\Crypto\\RSA", L"HKCU\\Software\\Wine\\Crypto\\RSA"}) {
        EXPECT_TRUE(CORE::wstr::enumRegistryKeys(containers).empty());
    }

    const std::wstring byDefault = id(L"C");
    registry.set(L"Security\\KeyVaultIdSalt", L"QUFBQUFBQUFBQUFBQUFBQUFBQUE=");
    const std::string key = pbkdf2("SHA512", contextBytes(registry, L"C"), std::string(20, 'A'), 2048, 32);
    EXPECT_EQ(id(L"C"), idOf(aes("", key, kIv, "C#1" + kIv)));
    EXPECT_NE(id(L"C"), byDefault);
    refusal(L"id", {{L"name", L"C"}, {L"salt", std::string(12, 's')}});
    registry.set(L"Security\\KeyVaultIdSalt", L"QUFB");
    EXPECT_THAT(refusal(L"id", {{L"name", L"C"}, {L"salt", kIv}}), HasSubstr(L"KeyVaultIdSalt"));
}

VaultItems derivation(const wchar_t* name, VaultItems more) {
    more.insert(more.end(), {{L"name", name}, {L"hashAlgorithm", L"SHA1"}, {L"iterations", 7}});
    return more;
}

TEST_F(CryptographyTest, AMasterKeyIsThePasswordOfADerivedKeyAsLongAsTheSalt) {
    vault(L"addMaster", {{L"name", L"M"}});
    const std::string password = exportedBlob(L"export", L"M");
    ASSERT_EQ(hexOf(password.substr(0, 12)), "080200001066000020000000");

    const VaultItem iv = transform({{L"KP_IV", kIv}});
    const VaultAnswer answer = vault(L"encipherWithDerivedKey", derivation(L"M", {iv}), kText);
    const std::string salt = answer.bytes(L"salt");
    ASSERT_EQ(salt.size(), 32U);
    EXPECT_EQ(answer.data, aes("", pbkdf2("SHA1", password, salt, 7, 32), kIv, kText));
    EXPECT_EQ(vault(L"decipherWithDerivedKey", derivation(L"M", {iv, {L"salt", salt}}), answer.data).data, kText);

    EXPECT_EQ(refusal(L"encipherWithDerivedKey", derivation(L"M", {{L"saltLength", 45}}), kText),
              L"deriveKeyPBKDF2 saltSize 45 > passwordSize 44");
    EXPECT_EQ(refusal(L"encipherWithDerivedKey", derivation(L"M", {{L"saltLength", -1}}), kText),
              L"encipherWithDerivedKey: bad saltLength");
    EXPECT_EQ(refusal(L"encipherWithDerivedKey", derivation(L"X", {{L"saltLength", 16}}), kText),
              L"deriveKeyPBKDF2: bad keyname");
}

DWORD setPassPhrase(const std::string& line) {
    ChildProcess tool{besideProgram(L"..\\dist\\set_sso_pass_phrase.exe")};
    tool.writeLine(line);
    tool.closeInput();
    return tool.wait().value_or(STILL_ACTIVE);
}

TEST_F(CryptographyTest, TheSharedPassPhraseComesOnlyFromItsSetting) {
    const std::wstring setting = L"Security\\KeyVaultSsoPassPhrase";
    const std::string phrase = std::string(29, 'p') + std::string(29, 'q'), blocks(32, 'b'), salt = "eightofs";
    const VaultItems request = derivation(L"SECURITYMGRSSO", {{L"saltBytes", salt}});
    registry.remove(setting);

    EXPECT_NE(setPassPhrase(phrase + "x"), 0U);
    EXPECT_THAT(refusal(L"encipherWithDerivedKey", request, blocks), HasSubstr(setting));
    ASSERT_EQ(setPassPhrase(phrase), 0U);
    EXPECT_THAT(registry.get(setting)->bytes, testing::Not(HasSubstr(phrase)));

    const std::string derived = pbkdf2("SHA1", phrase, salt, 7, 48);
    EXPECT_EQ(vault(L"encipherWithDerivedKey", request, blocks).data,
              aes("-nopad", derived.substr(0, 32), derived.substr(32), blocks));
    refusal(L"encipherWithDerivedKey", derivation(L"SecurityMgrSso", {{L"saltBytes", salt}}), blocks);
    EXPECT_EQ(treesOf(), L"") << "the fixed names need no vault";
}

TEST_ROLE(sessionCiphertext) {
    const RunningFramework running;
    const VaultItems request = derivation(L"SECURITYMGRSESS", {{L"saltBytes", kIv}});
    tellParent(hexOf(vault(L"encipherWithDerivedKey", request, kIv).data));
    return 0;
}

TEST_F(CryptographyTest, TheSessionPasswordBelongsToOneProcess) {
    const wchar_t* name = L"SECURITYMGRSESS";
    const std::string own = vault(L"encipherWithDerivedKey", derivation(name, {{L"saltBytes", kIv}}), kIv).data;
    EXPECT_EQ(vault(L"decipherWithDerivedKey", derivation(name, {{L"salt", kIv}}), own).data, kIv);
    EXPECT_THAT(ChildProcess::role("sessionCiphertext").readLine().value_or(""),
                testing::AllOf(testing::SizeIs(32), testing::Ne(hexOf(own))));
    EXPECT_EQ(refusal(L"encipherWithDerivedKey", derivation(name, {}), kIv), L"encipherWithDerivedKey: no saltLength");
}

TEST_F(CryptographyTest, APublicKeyIsTakenOnlyWithProofOfPossession) {
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 1024}});
    const VaultItem data{L"binDataToSign", kText}, sha256 = transform({{L"7", L"SHA256"}});
    const VaultAnswer offer = vault(L"getPublic", {{L"name", L"P"}, data, sha256});
    const auto request = [&](const std::string& proof) {
        return VaultItems{{L"name", L"Peer"}, data, sha256, {L"binDataSigned", proof}};
    };
    const std::string proof = offer.bytes(L"binDataSigned");
    judge("openssl dgst -sha256 -keyform MSBLOB -verify key -signature sig in",
          {{L"key", offer.data}, {L"sig", proof}, {L"in", kText + offer.data}});

    const VaultAnswer overDataAlone =
        vault(L"signHash", {{L"name", L"P"}, {L"binDataToSign", digestOf("sha256", kText)}, sha256});
    refusal(L"putPublic", request(overDataAlone.bytes(L"binDataSigned")), offer.data);
    EXPECT_EQ(refusal(L"putPublic", request(proof), offer.data.substr(0, offer.data.size() - 1)), L"bad data size");
    EXPECT_EQ(vault(L"putPublic", request(proof), offer.data).text(L"gen"), L"1");

    EXPECT_EQ(vault(L"info", {{L"name", L"Peer"}}).text(L"keyLength"), L"1024");
    EXPECT_EQ(vault(L"decipher", {{L"name", L"P"}}, vault(L"encipher", {{L"name", L"Peer"}}, kText).data).data, kText);
    EXPECT_EQ(refusal(L"id", {{L"name", L"Peer"}, {L"salt", kIv}}), L"bad keytype for id cmd");
}

}  // namespace
