// The kernel's clocks over the process's: the system time from
// CLOCK_REALTIME, the performance counter from CLOCK_MONOTONIC in
// nanoseconds.
#include "wdm.h"

#include <ctime>

namespace {

constexpr LONGLONG kUnixEpochIn100ns = 116444736000000000LL;
constexpr LONGLONG kNanosecondsPerSecond = 1000000000LL;

} // namespace

extern "C" VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    if (!CurrentTime)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    CurrentTime->QuadPart = kUnixEpochIn100ns + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = kNanosecondsPerSecond;
    LARGE_INTEGER now;
    now.QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kNanosecondsPerSecond + ts.tv_nsec;
    return now;
}
