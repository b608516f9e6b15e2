/*
 * A forked child unshares into a new network namespace, then sleeps to hold it open until it is
 * killed. It reports the result over a pipe, so the parent opens the namespace only after the
 * switch. Shell commands enter through the child's /proc path, callbacks through the descriptor
 * opened at construction.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mirantel::test {

NetNamespace::NetNamespace() {
    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
        why_not_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
        (void)!write(ready_pipe[1], &err, sizeof err);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before answering gives end-of-file
    // here instead of a read that blocks.
    close(ready_pipe[1]);
    int err = -1;
    const bool told = pid > 0 && read(ready_pipe[0], &err, sizeof err) == sizeof err;
    close(ready_pipe[0]);
    if (!told || err != 0) {
        why_not_ = std::string("unshare(CLONE_NEWNET): ") + (err > 0 ? std::strerror(err) : "no answer");
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return;
    }
    // Set before run(), whose path() is built from it; on a later failure the destructor still
    // kills and reaps the child.
    holder_ = pid;
    fd_ = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        why_not_ = std::string("open namespace: ") + std::strerror(errno);
    } else if (!run("ip link set lo up")) {
        why_not_ = "ip link set lo up failed (is iproute2 installed?)";
        close(fd_);
        fd_ = -1;
    }
}

NetNamespace::~NetNamespace() {
    if (fd_ >= 0) close(fd_);
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

std::string NetNamespace::path() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

bool NetNamespace::run(const std::string& command) const {
    // The command sits inside single quotes, so it must contain none itself.
    const std::string full =
        "PATH=/usr/sbin:/sbin:/usr/bin:/bin nsenter --net=" + path() + " sh -c '" + command + "' >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

void NetNamespace::enter(const std::function<void()>& f) const {
    // setns moves only the calling thread, so the way back is that thread's own namespace.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || setns(fd_, CLONE_NEWNET) != 0) std::abort();
    f();
    // The rest of the test would run in the wrong place.
    if (setns(home, CLONE_NEWNET) != 0) std::abort();
    close(home);
}

}  // namespace mirantel::test
