// platform/thread.h -- named threads and processor features.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace mirantel::platform {

// Starts a thread whose OS-visible name is `name` (at most 15 bytes are kept).
std::thread start_named_thread(std::string name, std::function<void()> body);

// Names the calling thread.
void set_thread_name(const std::string& name) noexcept;

// Asks for waits of the calling thread to end as close to their deadline as the OS can (the
// high-resolution timer of the I/O loop): the default timer slack adds up to 50 us per wait.
void use_precise_timers() noexcept;

// Sleeps while `word` holds `expected`, at most `timeout_us`; returns on a wake-up, a changed
// value, the time-out or a signal (callers re-check their condition). The wait and the check of
// the value are one atomic step, so a wake-up sent after the value changed is never lost.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeout_us) noexcept;
// Wakes one thread sleeping in wait_while_equal on `word`.
void wake_one(std::atomic<std::uint32_t>& word) noexcept;

// Processor features for the vector forms of the coding arithmetic (include the OS check).
bool cpu_has_ssse3() noexcept;
bool cpu_has_avx2() noexcept;

}  // namespace mirantel::platform
