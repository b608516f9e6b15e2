// platform/thread.h -- named threads and processor features.
#pragma once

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

// Processor features for the vector forms of the coding arithmetic (include the OS check).
bool cpu_has_ssse3() noexcept;
bool cpu_has_avx2() noexcept;

}  // namespace mirantel::platform
