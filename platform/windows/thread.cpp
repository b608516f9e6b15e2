#include "platform/thread.h"

#include <windows.h>
#include <synchapi.h>

#include "platform/windows/text.h"

namespace mirantel::platform {
namespace {

// Exported since Windows 10 1607 but missing from some SDK headers: looked up once.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn thread_description_function() noexcept {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        if (kernel32 == nullptr) return SetThreadDescriptionFn{};
        return reinterpret_cast<SetThreadDescriptionFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")));
    }();
    return fn;
}

}  // namespace

void set_thread_name(const std::string& name) noexcept {
    SetThreadDescriptionFn fn = thread_description_function();
    if (fn == nullptr) return;
    try {
        fn(GetCurrentThread(), widen(name.substr(0, 15)).c_str());
    } catch (...) {
    }
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        body();
    });
}

// The sleeps of this platform already use a high-resolution waitable timer.
void use_precise_timers() noexcept {}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "an address wait compares 32 bits");

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeout_us) noexcept {
    if (timeout_us <= 0) return;
    const DWORD ms = timeout_us >= 0x7FFFFFFFll * 1000 ? 0x7FFFFFFF : static_cast<DWORD>((timeout_us + 999) / 1000);
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof expected, ms);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressSingle(reinterpret_cast<PVOID>(&word)); }

// GCC's checks read CPUID and, for AVX2, XGETBV: the processor and the OS must both support it.
bool cpu_has_ssse3() noexcept { return __builtin_cpu_supports("ssse3"); }
bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

}  // namespace mirantel::platform
