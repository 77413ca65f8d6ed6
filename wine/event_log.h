// Wine's event log accepts everything and stores nothing. The stand-in keeps the entries in the registry of the
// prefix, so that those of all processes can be read here.
#pragma once

#include <relaymesh/api.h>

#include <string>
#include <vector>

namespace standin {

struct EventLogEntry {
    std::wstring source;
    WORD type;
    WORD category;
    DWORD id;
    std::wstring user;  ///< The SID as text; empty when none was given.
    std::vector<std::wstring> strings;
};

/// Oldest first.
std::vector<EventLogEntry> eventLogEntries();

void clearEventLog();

}  // namespace standin
