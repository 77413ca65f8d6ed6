/// The lines that announce the program and its plug-ins.
#pragma once

namespace CORE {

/// Logs the program's name, version, logging mode and session.
void logProgramStartLine();

}  // namespace CORE
