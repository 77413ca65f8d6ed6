// Encryption and decryption as a transform bag directs them.
#include <algorithm>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/common/requests.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {
namespace {

enum class Effect { InitialisationVector, Padding, Label, LabelHash, NotSupported, Deprecated };

struct TransformItem {
    const wchar_t* name;
    Effect effect;
};

constexpr TransformItem kTransformItems[] = {
    {L"KP_IV", Effect::InitialisationVector},   {L"XF_IV", Effect::InitialisationVector},
    {L"KP_PADDING", Effect::Padding},           {L"XF_BLOCK_PADDING", Effect::Padding},
    {L"XF_RSA_PADDING", Effect::Padding},       {L"XF_PAD_LABEL", Effect::Label},
    {L"XF_PAD_ALGID", Effect::LabelHash},       {L"KP_MODE", Effect::NotSupported},
    {L"KP_MODE_BITS", Effect::NotSupported},    {L"XF_CHAIN_MODE", Effect::NotSupported},
    {L"XF_MSG_BLOCKLEN", Effect::NotSupported}, {L"KP_SALT", Effect::Deprecated},
};

/// The views point into the transform bag.
struct Transform {
    ULONG flags = 0;
    ByteView iv;
    std::optional<ByteView> label;
    wstr oaepHash = BCRYPT_SHA256_ALGORITHM;
};

std::optional<Transform> readTransform(const PropertyBag& bag, bool asymmetric) {
    Transform transform{.flags = static_cast<ULONG>(asymmetric ? BCRYPT_PAD_PKCS1 : BCRYPT_BLOCK_PADDING)};
    for (size_t index = 0; index < bag.size(); ++index) {
        const wstr name = bag.getName(index);
        const auto* item = std::ranges::find_if(kTransformItems, [&](auto& known) { return name.equalsi(known.name); });
        if (item == std::end(kTransformItems)) {
            SysMessage(kError, L"KeyVault transform '%s' UNDEFINED", name);
            return std::nullopt;
        }
        switch (item->effect) {
            case Effect::InitialisationVector: transform.iv = bytesIn(bag, name); break;
            case Effect::Padding: transform.flags = bag.get(name, L"").toUInt(); break;
            case Effect::Label:
                transform.label = bytesIn(bag, name);
                transform.oaepHash = bag.get(L"XF_PAD_ALGID", BCRYPT_SHA256_ALGORITHM);
                break;
            case Effect::LabelHash: break;
            case Effect::NotSupported: SysMessage(kDebug, L"KeyVault transform '%s' not supported", name); break;
            case Effect::Deprecated: SysMessage(kWarn, L"KeyVault transform '%s' deprecated", name); break;
        }
    }
    if (asymmetric && transform.label) transform.flags = BCRYPT_PAD_OAEP;
    return transform;
}

/// `cipher` is BCryptEncrypt or BCryptDecrypt.
NTSTATUS runCipher(decltype(&BCryptEncrypt) cipher, BCRYPT_KEY_HANDLE key, bool asymmetric, const Transform& transform,
                   ByteView in, SecretBytes& out) {
    // A symmetric key keeps its chaining state between calls, and other threads use the same key.
    UniqueCngKey copy;
    if (!asymmetric) {
        if (const NTSTATUS status = BCryptDuplicateKey(key, copy.put(), nullptr, 0, 0); status < 0) return status;
        key = copy.get();
    }

    const ByteView label = transform.label.value_or(ByteView{});
    BCRYPT_OAEP_PADDING_INFO oaep{transform.oaepHash.c_str(), inputOf(label), sizeOf(label)};
    void* const padding = asymmetric && transform.flags == BCRYPT_PAD_OAEP ? &oaep : nullptr;
    ULONG size = 0;
    const auto run = [&](PUCHAR to) {
        SecretBytes iv = secretCopy(transform.iv);  // the call overwrites it
        return cipher(key, inputOf(in), sizeOf(in), padding, iv.data(), sizeOf(iv), to, size, &size, transform.flags);
    };
    if (const NTSTATUS status = run(nullptr); status < 0) return status;

    SecretBytes result(size_t{size} + 1);  // never null, which would only ask for the size again
    if (const NTSTATUS status = run(result.data()); status < 0) return status;
    result.resize(size);
    out = std::move(result);
    return 0;
}

}  // namespace

bool KeyVaultImplementation::encrypt(BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView data,
                                     const PropertyBag& transform, SecretBytes& out) {
    const auto how = readTransform(transform, asymmetric);
    if (!how || !ntOk(runCipher(BCryptEncrypt, key, asymmetric, *how, data, out), "BCryptEncrypt")) return false;
    if (asymmetric) std::ranges::reverse(out);
    return true;
}

bool KeyVaultImplementation::decrypt(BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView data,
                                     const PropertyBag& transform, SecretBytes& out) {
    const auto how = readTransform(transform, asymmetric);
    Bytes bigEndian;
    if (asymmetric) {
        bigEndian.assign(data.rbegin(), data.rend());
        data = bigEndian;
    }
    return how && ntOk(runCipher(BCryptDecrypt, key, asymmetric, *how, data, out), "BCryptDecrypt");
}

}  // namespace CORE
