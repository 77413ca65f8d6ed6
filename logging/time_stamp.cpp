#include "logging/time_stamp.h"

#include <atomic>

namespace CORE {
namespace {

constexpr wchar_t kTimeZoneKey[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
constexpr int kBiasUnread = 9999;
constexpr int kBiasOfLocalTime = 8888;

constinit std::atomic<int> g_bias = kBiasUnread;

/// A negative bias is a DWORD, which reads as a large unsigned number.
int cacheBias(const wstr& text) {
    return g_bias = static_cast<int>(text.toInt64());
}

}  // namespace

wstr logTimeStamp() {
    const int bias = getActiveTimeBias();
    return bias == kBiasOfLocalTime ? wstr::timeStampStandard(false) : wstr::timeStampStandard(true, bias);
}

int getActiveTimeBias() {
    const int bias = g_bias;
    if (bias != kBiasUnread) return bias;
    return cacheBias(wstr::readRegistry(wstr::printf(L"%s\\ActiveTimeBias", kTimeZoneKey), L""));
}

TimeStampStandardTime::TimeStampStandardTime() {
    init(kTimeZoneKey, corestrmap<wchar_t>{L"ActiveTimeBias="}, /*watch=*/false, /*policy=*/false);
    cacheBias(get(L"ActiveTimeBias"));
}

TimeStampStandardTime::~TimeStampStandardTime() {
    cleanup();
}

void TimeStampStandardTime::changed(const wstr& name, const wstr& value) {
    sysconfig::changed(name, value);
    cacheBias(get(L"ActiveTimeBias"));
}

}  // namespace CORE
