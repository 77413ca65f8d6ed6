/// What a built-in queue says of itself when it is asked for its "Definition".
#pragma once

#include <relaymesh/property_bag.h>

#include <span>

namespace CORE {

struct OperationDescription {
    const wchar_t* name;
    const wchar_t* text;
};

/// Sets "Name", "Desc" and "Version".
void describeQueue(PropertyBag& definition, const wchar_t* name, const wchar_t* description);

/// Sets the sub-bag "Operations".
void describeOperations(PropertyBag& definition, std::span<const OperationDescription> operations);

}  // namespace CORE
