/// The values of the share trees, each named after the key that it offers. Any thread may use these functions.
///
///     <product key>\KeyVaultCNG\__shared__     publisher,tree,generation,program[,program...]
///     <product key>\KeyVault\__shared__        publisher,generation,program[,program...]
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>

#include <map>
#include <optional>

namespace CORE {

inline constexpr wchar_t kShareTreeKey[] = L"__shared__";

/// A listing names every generation up to the offered one, so that number needs a bound.
inline constexpr uint32_t kMaxSharedGeneration = 65535;

enum class ShareForm { Cng, Legacy };

struct ShareValue {
    wstr publisher;
    int tree = 0;  ///< 1 or 2; 0 in the legacy form
    uint32_t generation = 0;
    wstr programs;  ///< as they were written

    [[nodiscard]] static std::optional<ShareValue> parse(const wstr& text, ShareForm form);
    /// In the CNG form.
    [[nodiscard]] wstr format() const;

    [[nodiscard]] bool admits(const wstr& program) const;
};

using ShareValues = std::map<wstr, ShareValue, wstr::LessNoCase>;

/// The valid values of a share tree. The others are logged and hide none.
[[nodiscard]] ShareValues readShareValues(HKEY tree, ShareForm form);

/// A failure is logged.
bool writeShareValue(HKEY tree, const wstr& name, const ShareValue& value);

}  // namespace CORE
