#include "libs/keyvault/sharing/share_value.h"

#include <algorithm>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/common/key_name.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

/// The registry's own limit, with the terminator.
constexpr DWORD kMaxValueName = 16384;

/// Up to the terminator, which only some writers add.
wstr textOf(ByteView data) {
    const std::wstring_view text{reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)};
    return {text.data(), std::min(text.size(), text.find(L'\0'))};
}

void readShareValue(HKEY tree, const wstr& name, ShareForm form, ShareValues& values) {
    DWORD type = REG_NONE;
    Bytes data;
    if (!errorOk(readRegistryValue(tree, name, type, data), "RegQueryValueExW")) return;
    if (type != REG_SZ) {
        SysMessage(kWarn, L"KeyVaultShared bad value type");
        return;
    }
    const wstr text = textOf(data);
    if (const auto value = ShareValue::parse(text, form); value && !name.empty()) {
        values.insert_or_assign(name, *value);
    } else if (form == ShareForm::Cng) {
        SysMessage(kWarn, L"KeyVaultShared bad value syntax: %s=%s", name, text);
    } else {
        SysMessage(kWarn, L"KeyVaultSharedCAPI bad value syntax: %s=%s", name, text);
    }
}

}  // namespace

std::optional<ShareValue> ShareValue::parse(const wstr& text, ShareForm form) {
    const bool hasTree = form == ShareForm::Cng;
    const size_t firstProgram = hasTree ? 3 : 2;
    corestrvec<wchar_t> pieces = text.split(L',');
    if (pieces.size() <= firstProgram) return std::nullopt;

    const ShareValue value{
        .publisher = pieces[0].trim(),
        .tree = hasTree ? pieces[1].trim().toInt() : 0,
        .generation = pieces[firstProgram - 1].trim().toUInt(),
        .programs =
            corestrvec<wchar_t>(pieces.begin() + static_cast<ptrdiff_t>(firstProgram), pieces.end()).join(L',')};
    const bool valid = isStorableName(value.publisher) && (!hasTree || value.tree == 1 || value.tree == 2) &&
                       value.generation >= 1 && value.generation <= kMaxSharedGeneration;
    return valid ? std::optional{value} : std::nullopt;
}

wstr ShareValue::format() const {
    return wstr{publisher} << L',' << tree << L',' << generation << L',' << programs;
}

bool ShareValue::admits(const wstr& program) const {
    return std::ranges::any_of(programs.split(L','), [&](wstr listed) { return listed.trim().equalsi(program); });
}

ShareValues readShareValues(HKEY tree, ShareForm form) {
    ShareValues values;
    std::vector<wchar_t> name(kMaxValueName);
    for (DWORD index = 0;; ++index) {
        DWORD length = kMaxValueName;
        const LSTATUS error = RegEnumValueW(tree, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (error != ERROR_SUCCESS) {
            if (error != ERROR_NO_MORE_ITEMS) {
                SysMessage(kError, L"KeyVaultShared RegEnumKeyEx error: %s", wstr::formatError(error));
            }
            return values;
        }
        readShareValue(tree, wstr{name.data(), length}, form, values);
    }
}

bool writeShareValue(HKEY tree, const wstr& name, const ShareValue& value) {
    // The registry takes a terminator in if it finds one behind the data, and readers expect none.
    const wstr text = value.format() + L' ';
    return errorOk(RegSetValueExW(tree, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>((text.length() - 1) * sizeof(wchar_t))),
                   "RegSetValueExW");
}

}  // namespace CORE
