/// The time stamp of a log line, and the cached offset from UTC behind it.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/sysconfig.h>

namespace CORE {

/// Such as "2024-03-05T14:07:09.042+01:00".
wstr logTimeStamp();

/// The minutes to add to local time to get UTC, daylight saving included. Only the first call reads the registry.
int getActiveTimeBias();

/// Keeps the cached bias current for as long as it is watched.
class TimeStampStandardTime final : public sysconfig {
public:
    TimeStampStandardTime();
    ~TimeStampStandardTime() override;

    void changed(const wstr& name, const wstr& value) override;
};

}  // namespace CORE
