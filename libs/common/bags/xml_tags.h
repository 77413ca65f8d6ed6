/// The fixed texts of a bag's XML form, shared by its writer and its parser.
#pragma once

#include <string_view>

namespace CORE::xml {

constexpr std::wstring_view kRootStart = L"<PROPERTYBAG";
constexpr std::wstring_view kEmptyRoot = L"<PROPERTYBAG/>";
constexpr std::wstring_view kRootEnd = L"</PROPERTYBAG>";
constexpr std::wstring_view kItemStart = L"<ITEM";
constexpr std::wstring_view kItemEnd = L"</ITEM>";
constexpr std::wstring_view kBagType = L"BAG";
constexpr std::wstring_view kBinaryType = L"BINARY";

}  // namespace CORE::xml
