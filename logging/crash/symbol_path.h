#pragma once

namespace CORE {

/// Extends the process's `_NT_SYMBOL_PATH` with the local symbol folders, the symbol server, and the folders that hold
/// the product's own symbol files. Nothing is added twice.
void SetSymbolPath();

}  // namespace CORE
