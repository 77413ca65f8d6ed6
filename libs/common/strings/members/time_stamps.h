/// Members of `corestring`: dates and times as text.
#pragma once

#include "libs/common/strings/characters.h"

#include <bit>
#include <cstdlib>
#include <ctime>
#include <sys/timeb.h>

namespace CORE {

template <class T>
corestring<T> corestring<T>::timeStamp(const std::tm* time, T dateSeparator, T timeSeparator, T millisecondSeparator,
                                       size_t milliseconds) {
    // Records keep their stamps, so the buffer is made to the stamp's length at once rather than grown with headroom.
    constexpr size_t kDateLength = 10;
    constexpr size_t kTimeLength = 8;
    constexpr size_t kMillisecondsLength = 4;
    const size_t length = (dateSeparator ? kDateLength : 0) + (dateSeparator && timeSeparator ? 1 : 0) +
                          (timeSeparator ? kTimeLength : 0) + (millisecondSeparator ? kMillisecondsLength : 0);
    corestring stamp;
    if (length != 0) stamp.reserve(length);
    if (dateSeparator) {
        stamp << printf(RMX_TEXT(T, "%04d%c%02d%c%02d"), time->tm_year + 1900, dateSeparator, time->tm_mon + 1,
                        dateSeparator, time->tm_mday);
    }
    if (timeSeparator) {
        if (dateSeparator) stamp << ' ';
        stamp << printf(RMX_TEXT(T, "%02d%c%02d%c%02d"), time->tm_hour, timeSeparator, time->tm_min, timeSeparator,
                        time->tm_sec);
    }
    if (millisecondSeparator) {
        stamp << printf(RMX_TEXT(T, "%c%03d"), millisecondSeparator, static_cast<int>(milliseconds));
    }
    return stamp;
}

template <class T>
corestring<T> corestring<T>::timeStamp(T dateSeparator, T timeSeparator, T millisecondSeparator) {
    __timeb64 now{};
    _ftime64_s(&now);
    std::tm local{};
    _localtime64_s(&local, &now.time);
    return timeStamp(&local, dateSeparator, timeSeparator, millisecondSeparator, now.millitm);
}

template <class T>
corestring<T> corestring<T>::timeStampStandard(bool utc, int bias) {
    constexpr int64_t kTicksPerMinute = 600'000'000;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    auto shown = std::bit_cast<FILETIME>(std::bit_cast<int64_t>(now) - (bias * kTicksPerMinute));
    if (!utc) FileTimeToLocalFileTime(&now, &shown);
    const auto offset =
        static_cast<int>((std::bit_cast<int64_t>(shown) - std::bit_cast<int64_t>(now)) / kTicksPerMinute);

    SYSTEMTIME t{};
    FileTimeToSystemTime(&shown, &t);
    if (offset == 0) {
        return printf(RMX_TEXT(T, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                      t.wSecond, t.wMilliseconds);
    }
    return printf(RMX_TEXT(T, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d"), t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds, offset > 0 ? '+' : '-', std::abs(offset / 60),
                  std::abs(offset % 60));
}

}  // namespace CORE
