#include "platform/clock.h"

#include <windows.h>

#include <limits>

namespace mirantel::platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

using QueryInterruptTimePreciseFn = VOID(WINAPI*)(PULONGLONG);

// Looked up once: Windows 10 and later export it from kernelbase.dll.
QueryInterruptTimePreciseFn interrupt_time_function() noexcept {
    static const QueryInterruptTimePreciseFn fn = [] {
        HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
        if (kernelbase == nullptr) return QueryInterruptTimePreciseFn{};
        return reinterpret_cast<QueryInterruptTimePreciseFn>(
            reinterpret_cast<void*>(GetProcAddress(kernelbase, "QueryInterruptTimePrecise")));
    }();
    return fn;
}

std::int64_t filetime_100ns(const FILETIME& ft) noexcept {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr std::int64_t unix_epoch_100ns = 116'444'736'000'000'000;

// One high-resolution waitable timer per thread that sleeps, created on its first sleep. It is a
// plain handle on purpose: with mingw-w64's emulated thread-local storage a destructor of a
// thread_local object may run after its storage was freed, so nothing here runs at thread exit
// (the handle lives until the process ends; the threads that sleep are few and long-lived).
HANDLE create_thread_timer() noexcept {
    HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // Before Windows 10 1803 the flag is refused: an ordinary timer is still finer than Sleep.
    if (h == nullptr) h = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return h;
}

bool timer_wait(std::int64_t duration_us) noexcept {
    thread_local HANDLE timer = create_thread_timer();
    if (timer == nullptr) return false;
    LARGE_INTEGER due{};
    due.QuadPart = -10 * duration_us;   // relative, in 100-ns units
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

std::int64_t monotonic_us() noexcept {
    if (QueryInterruptTimePreciseFn fn = interrupt_time_function()) {
        ULONGLONG t = 0;
        fn(&t);
        return static_cast<std::int64_t>(t / 10);
    }
    const ULONGLONG ms = GetTickCount64();
    constexpr ULONGLONG limit = static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (ms > limit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms * 1000);
}

std::uint64_t monotonic_ns() noexcept {
    LARGE_INTEGER count{}, frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0) return static_cast<std::uint64_t>(monotonic_us()) * 1000;
    const auto c = static_cast<std::uint64_t>(count.QuadPart);
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    return c / f * 1'000'000'000u + c % f * 1'000'000'000u / f;
}

std::int64_t wall_clock_us() noexcept {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    const std::int64_t t = filetime_100ns(ft) - unix_epoch_100ns;
    // Floor division, as for times before 1970 on the other platform.
    return t >= 0 ? t / 10 : -((-t + 9) / 10);
}

std::int64_t process_cpu_us() noexcept {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return (filetime_100ns(kernel) + filetime_100ns(user)) / 10;
}

void sleep_us(std::int64_t duration) noexcept {
    if (duration <= 0) return;
    if (timer_wait(duration)) return;
    // Without a timer: the ordinary sleep, rounded up to whole milliseconds.
    Sleep(static_cast<DWORD>((duration + 999) / 1000));
}

}  // namespace mirantel::platform
