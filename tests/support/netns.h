// tests/support/netns.h -- network namespaces a test makes for itself, so that what it sends
// (broadcast and multicast included) never leaves them. Each is held open by a small child
// process that sits in it until the namespace is dropped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace mirantel::test {

class NetNamespace {
public:
    // A fresh namespace with its loopback up; check ready() (and why_not()) before use.
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ready() const { return holder_ > 0 && fd_ >= 0; }
    const std::string& why_not() const { return why_not_; }

    // The process whose namespace this is: `ip link ... netns <pid>` moves a link here.
    pid_t pid() const { return holder_; }
    // A path `nsenter --net=` accepts.
    std::string path() const;

    // Runs a shell command inside the namespace; false when it fails.
    bool run(const std::string& command) const;
    // Runs `f` on the calling thread inside the namespace; sockets made there stay there.
    void enter(const std::function<void()>& f) const;

private:
    pid_t holder_ = -1;
    int fd_ = -1;
    std::string why_not_;
};

}  // namespace mirantel::test
