/*
 * Builds two network namespaces joined by veth pairs, once per process, and lets a test thread
 * step into the second. The environment's SetUp moves the calling thread into a new namespace,
 * forks a child to hold the other, and configures both with shell commands. The result lands in
 * one shared object that tests read through netlab(); its two descriptors keep the namespaces
 * reachable after the child is gone.
 */
#include "tests/support/netlab.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace mirantel::test {
namespace {

NetLab lab;

const char* const path_prefix = "PATH=/usr/sbin:/sbin:/usr/bin:/bin ";

// The shell inherits the calling thread's namespace, so plain commands act on the server side.
// `failure` is written only on an error, which lets a chain joined by && keep the first one.
bool run(const std::string& command, std::string& failure) {
    const std::string full = std::string(path_prefix) + command + " >/dev/null 2>&1";
    const int status = std::system(full.c_str());
    if (status != 0) failure = "command failed: " + command;
    return status == 0;
}

// A child that sits in a new network namespace until it is killed; its namespace outlives it
// through the descriptor the parent opens.
pid_t spawn_namespace_holder(std::string& failure) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The byte tells the parent whether the move worked. Without waiting for it, the parent
        // could open the child's namespace entry while it still named the server side.
        const char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        close(ready[1]);
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(ready[1]);
    char ok = 0;
    if (pid < 0 || read(ready[0], &ok, 1) != 1 || ok != 1) {
        failure = "cannot create the client namespace";
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(ready[0]);
        return -1;
    }
    close(ready[0]);
    return pid;
}

bool running(const char* name) {
    bool found = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_name && std::strcmp(i->ifa_name, name) == 0 && (i->ifa_flags & IFF_RUNNING)) found = true;
    }
    freeifaddrs(list);
    return found;
}

// The kernel reports a new link's carrier a moment after it is set up (up to about a second).
bool wait_for_carrier(std::initializer_list<const char*> names) {
    // 300 tries of 10 ms give the links about three seconds.
    for (int tries = 0; tries < 300; ++tries) {
        bool all = true;
        for (const char* n : names) all = all && running(n);
        if (all) return true;
        usleep(10'000);
    }
    return false;
}

bool build(NetLab& l) {
    if (unshare(CLONE_NEWNET) != 0) {
        l.reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // unshare moves only the calling thread, so the path names this thread; /proc/self would show
    // the main thread's namespace.
    l.server_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const pid_t holder = spawn_namespace_holder(l.reason);
    if (holder < 0) return false;
    const std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
    l.client_ns = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string in_client = "nsenter --net=" + ns + " ";
    // Appended to the peer's part of the link command, this creates that end directly in the
    // holder's namespace.
    const std::string p = " netns " + std::to_string(holder);

    struct Pair { const char* a; const char* a_cidr; const char* b; const char* b_cidr; bool b_up; };
    const Pair pairs[] = {
        {"lan0", "10.77.1.1/24", "b0", "10.77.1.2/24", true},
        {"lan1", "192.168.77.1/24", "b1", "192.168.77.2/24", true},
        {"docker0", "10.88.0.1/24", "b2", "10.88.0.2/24", true},
        {"lan2", "10.66.0.1/24", "b3", "10.66.0.2/24", false},
    };
    bool ok = run("ip link set lo up", l.reason) && run(in_client + "ip link set lo up", l.reason);
    for (const Pair& x : pairs) {
        if (!ok) break;
        const std::string a = x.a, b = x.b;
        // No automatic IPv6 link-local addresses: the address lists stay exactly as built here.
        ok = run("ip link add " + a + " type veth peer name " + b + p, l.reason) &&
             run("ip link set " + a + " addrgenmode none", l.reason) &&
             run("ip addr add " + std::string(x.a_cidr) + " dev " + a, l.reason) &&
             run("ip link set " + a + " up", l.reason) &&
             run(in_client + "ip link set " + b + " addrgenmode none", l.reason) &&
             run(in_client + "ip addr add " + std::string(x.b_cidr) + " dev " + b, l.reason) &&
             (!x.b_up || run(in_client + "ip link set " + b + " up", l.reason));
    }
    // These routes need lan0 and b0 up, so they follow the loop. The client's multicast leaves
    // through b0.
    ok = ok && run(in_client + "ip addr add 203.0.113.9/24 dev b0", l.reason) &&
         run("ip route add 203.0.113.0/24 dev lan0", l.reason) &&
         run(in_client + "ip route add 224.0.0.0/4 dev b0", l.reason);
    // The nsenter commands reach the namespace through the holder's /proc entry, so it may go only
    // after the last of them.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // lan2 is left out because its peer stays down and it never gets a carrier.
    if (ok && !wait_for_carrier({"lan0", "lan1", "docker0"})) {
        l.reason = "the veth links did not come up";
        ok = false;
    }
    return ok && l.server_ns >= 0 && l.client_ns >= 0;
}

}  // namespace

// Only the calling thread moves. A fatal assertion inside `f` merely returns from `f`, so the
// switch back still happens.
void NetLab::in_client(const std::function<void()>& f) const {
    if (setns(client_ns, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns(client): " << std::strerror(errno);
        return;
    }
    f();
    if (setns(server_ns, CLONE_NEWNET) != 0) std::abort();   // the rest of the test would run in the wrong place
}

std::string NetLab::client_ns_path() const {
    // Goes through this process's descriptor table, so the path also works in child programs,
    // where the close-on-exec descriptor is gone. It is valid while this process runs.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(client_ns);
}

const NetLab& netlab() { return lab; }

void NetLabEnvironment::SetUp() {
    // When tests are repeated, SetUp runs again: a built network is kept, and a failure with a
    // recorded reason is not retried.
    if (lab.ready || !lab.reason.empty()) return;
    lab.ready = build(lab);
}

}  // namespace mirantel::test
