/// The two registry trees of a store, of which one is current while a rekey fills the other. The legacy store has the
/// same layout.
#pragma once

#include <optional>

#include "libs/common/unique.h"
#include "libs/keyvault/store/key_table.h"

namespace CORE {

struct KeyTree {
    UniqueKey key;
    int number = 1;  ///< 1 or 2, which is also its name

    [[nodiscard]] const wchar_t* name() const { return number == 1 ? L"1" : L"2"; }
    [[nodiscard]] int otherNumber() const { return 3 - number; }
};

/// The trees that exist under a module's key; one that does not has no `key`.
struct KeyTrees {
    KeyTree current;
    KeyTree leftOver;
};

/// Opens the trees and changes nothing. Of two, "1" is current unless it is marked, and an empty one gives way.
[[nodiscard]] KeyTrees openKeyTrees(HKEY moduleKey);

/// Makes the choice final: deletes the left-over tree and takes the mark off the current one.
void settleKeyTrees(HKEY moduleKey, KeyTrees& trees);

/// The mark says that a tree is incomplete or superseded. Failures are logged.
bool markTree(HKEY tree);
bool unmarkTree(HKEY tree);

/// Every name of the tree with its generations, none of them loaded.
[[nodiscard]] KeyTable readKeyTable(HKEY tree);

/// The stored record of one generation. A failure is logged.
bool readKeyData(HKEY tree, const KeyName& name, Bytes& record);

}  // namespace CORE
