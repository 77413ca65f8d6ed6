/// Log lines on standard output, and in the console of the process that started this one.
#pragma once

namespace CORE {

/// Shows the text if console output is switched on. The first call borrows the parent's console, if there is need.
void writeConsoleLine(const wchar_t* text);

/// Hands a borrowed console back, with a press of Return so that its prompt shows again.
void releaseConsole();

}  // namespace CORE
