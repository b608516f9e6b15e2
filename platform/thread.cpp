/*
 * Names threads, starts them with the stop signals blocked, and builds a sleep and wake pair on a
 * Linux futex. A waker must change the word before calling wake_one, or the sleeper may find the
 * expected value and sleep again.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace mirantel::platform {

void set_thread_name(const std::string& name) noexcept {
    // Linux allows 16 bytes with the terminating zero and refuses a longer name outright, so it is
    // cut first.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        // The stop signals go to the main thread, whose wait_for_stop_request they end.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        body();
    });
}

// The slack is in nanoseconds; 0 would bring back the default instead of the smallest value.
void use_precise_timers() noexcept { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is 32 bits");

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeout_us) noexcept {
    if (timeout_us <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout_us / 1'000'000);
    // The time-out is relative: 1'500'000 us becomes 1 s and 500'000'000 ns.
    ts.tv_nsec = static_cast<long>((timeout_us % 1'000'000) * 1000);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool cpu_has_ssse3() noexcept { return __builtin_cpu_supports("ssse3"); }
bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

}  // namespace mirantel::platform
