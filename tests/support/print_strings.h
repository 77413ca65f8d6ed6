// Makes GoogleTest show the library's strings as texts, not as lists of characters.
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/corestring.h>

#include <ostream>
#include <string>

namespace CORE {

template <class T>
void PrintTo(const corestring<T>& text, std::ostream* out) {
    *out << testing::PrintToString(std::basic_string<T>(text.view()));
}

}  // namespace CORE
