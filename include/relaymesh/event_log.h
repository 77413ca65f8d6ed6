/// Entries of the product's source in the Windows Application event log.
///
/// The setting "eventOverride" says whose entries are written: 0 (the default) those of `WriteWindowEvent`, 1 those
/// of the log, any other value both.
///
/// Ownership and threading: any thread may write; the text is not kept.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Registers the event source, with the calling program as its message file.
RMX_API void SysInstallEvents();

/// Writes one entry of an `EVENTLOG_` type; an empty text writes nothing. `category` and `eventId` are not used: the
/// category is fixed and the identifier follows from the type.
RMX_API void WriteWindowEvent(unsigned short type, unsigned short category, unsigned long eventId, const wchar_t* text);

/// The same, for the entries that the log itself makes.
RMX_API void WriteWindowsEventFromSysmsg(unsigned short type, unsigned short category, unsigned long eventId,
                                         const wchar_t* text);

}  // namespace CORE
