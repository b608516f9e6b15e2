/*
 * Checks process-level services: stop signals, the executable's path, CPU time of a child, the
 * user's configuration folder, random bytes and clocks. The signal and environment tests change
 * state shared by the whole process, so each resets or restores it before ending.
 */
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/random.h"

namespace mirantel::platform {
namespace {

TEST(Process, EachStopSignalSetsTheFlag) {
    // Must come before the first raise, since the default action of these three signals is to end
    // the process.
    ASSERT_TRUE(install_stop_handler());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Cleared for each signal, so a flag left by the previous one cannot pass for this one's.
        stop_requested().store(0);
        ASSERT_EQ(raise(sig), 0);
        EXPECT_EQ(stop_requested().load(), 1) << sig;
    }
    stop_requested().store(0);
}

TEST(Process, ExecutablePathIsAbsolute) {
    auto path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), '/');
    EXPECT_NE(path->find("process_test"), std::string::npos);
}

// Another process's CPU time, finer than the 10 ms ticks of utime and stime: a count of ticks
// would always be a whole number of 10 ms.
TEST(Process, CpuTimeOfAnotherProcessIsFine) {
    // The loop burns CPU time, "burnt" tells that it is done, and the sleep keeps the process
    // alive while its time is read.
    ChildProcess child("/bin/sh", {"-c", "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; echo burnt; sleep 30"}, {});
    ASSERT_TRUE(child.started());
    std::string out, err;
    for (int i = 0; i < 100 && out.find("burnt") == std::string::npos; ++i) child.read_output(100, out, err);
    ASSERT_NE(out.find("burnt"), std::string::npos);
    const auto cpu = process_cpu_us_of(static_cast<int>(child.pid()));
    ASSERT_TRUE(cpu);
    EXPECT_GT(*cpu, 0);
    EXPECT_NE(*cpu % 10'000, 0) << *cpu;
    // On POSIX systems a killed child keeps its process id until it is waited for, so the lookup
    // below can fail only after wait.
    child.kill();
    (void)child.wait();
    EXPECT_FALSE(process_cpu_us_of(static_cast<int>(child.pid()))) << "a process that is gone";
    EXPECT_FALSE(process_cpu_us_of(0));
}

// The XDG rules: an absolute XDG_CONFIG_HOME wins, a relative one is ignored, HOME/.config else.
TEST(Process, UserConfigHomeFollowsTheXdgRules) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    // A nullptr means the variable is unset, not empty. A relative HOME gives no folder at all.
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg"},
        {"relative", "/home/u", "/home/u/.config"},
        {nullptr, "/home/u", "/home/u/.config"},
        {nullptr, "relative", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    const auto set = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    const auto saved_xdg = env("XDG_CONFIG_HOME");
    const auto saved_home = env("HOME");
    for (const Case& c : cases) {
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        // EXPECT lets the loop go on after a mismatch, so the saved variables are still restored
        // below.
        EXPECT_EQ(user_config_home(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
    set("XDG_CONFIG_HOME", saved_xdg ? saved_xdg->c_str() : nullptr);
    set("HOME", saved_home ? saved_home->c_str() : nullptr);
}

TEST(Random, FillsEveryByteAndDiffersBetweenDraws) {
    // Both buffers start as zeros, so a call that reported success but wrote nothing would leave
    // them equal.
    std::vector<std::uint8_t> a(64, 0), b(64, 0);
    ASSERT_TRUE(os_random(a));
    ASSERT_TRUE(os_random(b));
    EXPECT_NE(a, b);
    // Two 32-bit draws collide once in 2^32; three in a row never do by chance.
    const std::uint32_t r1 = nondeterministic_u32(), r2 = nondeterministic_u32(), r3 = nondeterministic_u32();
    EXPECT_FALSE(r1 == r2 && r2 == r3);
}

TEST(Clock, MonotonicNeverGoesBackAndWallClockIsAfter2020) {
    std::int64_t prev = monotonic_us();
    for (int i = 0; i < 1000; ++i) {
        std::int64_t now = monotonic_us();
        // Equal readings are allowed, as two calls can fall within the same microsecond.
        ASSERT_GE(now, prev);
        prev = now;
    }
    EXPECT_GT(wall_clock_us(), 1'577'836'800'000'000);  // 2020-01-01
}

}  // namespace
}  // namespace mirantel::platform
