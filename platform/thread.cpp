#include "platform/thread.h"

#include <pthread.h>
#include <sys/prctl.h>

namespace mirantel::platform {

void set_thread_name(const std::string& name) noexcept {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        body();
    });
}

void use_precise_timers() noexcept { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }

bool cpu_has_ssse3() noexcept { return __builtin_cpu_supports("ssse3"); }
bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

}  // namespace mirantel::platform
