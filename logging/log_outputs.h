/// The road of one record through the outputs: external queue, syslog, console, files, event log.
#pragma once

#include "logging/log_record.h"

namespace CORE {

enum class Delivery : bool { Direct, Queued };

/// Offers the record's line to each output that takes it. The configuration must be loaded.
void writeLogRecord(const SysMessageRecord& record, Delivery delivery);

/// Reports a failure of the log itself, for which only the event log is left.
void writeLogFailureEvent(const wchar_t* text);

}  // namespace CORE
