#include <gtest/gtest.h>

#include "libs/keyvault/common/key_name.h"

namespace {

using namespace CORE;

TEST(KeyNameTest, ParsesOverAPresetGenerationOrSaysWhyNot) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Key", L"Key#9"},
        {L"Key#2", L"Key#2"},
        {L"Key#", L"Key"},
        {L"Key#008", L"Key#8"},
        {L"Key# 0x10 ", L"Key#16"},
        {L"SHARED##Key#4", L"shared##Key#4"},
        {L"Key#x", L"'Key#x' - non-numeric generation"},
        {L"Key#1#2", L"'Key#1#2' - non-numeric generation"},
        {L"other##Key", L"'other##Key' - unknown namespace"},
        {L"shared##", L"'shared##' - empty keyname"},
        {L"#5", L"'#5' - empty keyname"},
    };
    for (const auto& [text, expected] : cases) {
        KeyName name{.gen = 9};
        PropertyBag errors;
        const bool parsed = name.parse(text, /*allowNamespace=*/true, /*allowEmpty=*/false, &errors);
        EXPECT_STREQ((parsed ? name.format() : errors.getErrorText()).c_str(), expected);
    }
}

}  // namespace
