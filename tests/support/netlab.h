// tests/support/netlab.h -- a private network for discovery tests, so that no broadcast or
// multicast ever reaches a real network. Including this header moves the test program, before
// its first test, into a fresh network namespace (the server side) and builds a second one (the
// client side), joined by veth pairs:
//
//   server side            client side
//   lan0 10.77.1.1/24  <-> b0 10.77.1.2/24 (and 203.0.113.9/24, a public address)
//   lan1 192.168.77.1/24 <-> b1 192.168.77.2/24
//   docker0 10.88.0.1/24 <-> b2 (up; a virtual adapter by its name)
//   lan2 10.66.0.1/24  <-> b3 (down, so lan2 has no carrier)
//
// Tests call netlab() and skip with its reason when namespaces are not permitted.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace mirantel::test {

struct NetLab {
    bool ready = false;
    std::string reason;          // why not, when not ready
    int server_ns = -1;          // namespace descriptors (the process starts on the server side)
    int client_ns = -1;

    // Runs `f` on the calling thread inside the client namespace; sockets made there stay there.
    void in_client(const std::function<void()>& f) const;
    // A path nsenter accepts for the client namespace (--net=<path>).
    std::string client_ns_path() const;
};

const NetLab& netlab();

class NetLabEnvironment : public ::testing::Environment {
    void SetUp() override;
};

inline const auto* const netlab_environment = ::testing::AddGlobalTestEnvironment(new NetLabEnvironment);

}  // namespace mirantel::test

// Skips the current test unless the private network could be built.
#define MIRANTEL_REQUIRE_NETLAB()                                                                  \
    do {                                                                                           \
        if (!::mirantel::test::netlab().ready) {                                                  \
            GTEST_SKIP() << "network namespaces unavailable: " << ::mirantel::test::netlab().reason; \
        }                                                                                          \
    } while (0)
