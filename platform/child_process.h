// platform/child_process.h -- a child program with its standard output and error on pipes and
// its standard input from a pipe or the null device: how the process tests and the load tool run
// the real binaries. Every wait is bounded by its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirantel::platform {

struct ChildOptions {
    std::string cwd;                                          // empty: inherit
    std::map<std::string, std::optional<std::string>> env;   // changes; nullopt unsets
    bool stdin_pipe = false;   // standard input from write_input() instead of the null device
};

class ChildProcess {
public:
    // Starts `program` with `args` (after the program's own name); started() tells whether it ran.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped.
    ~ChildProcess();

    bool started() const noexcept;
    std::int64_t pid() const noexcept;

    // Writes to the child's standard input (with ChildOptions::stdin_pipe); false when it failed.
    bool write_input(std::string_view text);
    // Ends the child's standard input.
    void close_input() noexcept;

    // Waits at most `timeout_ms` for output and appends what arrived to `out` and `err`; a stream
    // whose writer closed it is closed here too.
    void read_output(int timeout_ms, std::string& out, std::string& err);
    bool out_open() const noexcept;
    bool err_open() const noexcept;

    // Sends signal `sig` (Linux's numbers); on Windows any signal ends the child.
    void signal(int sig) noexcept;
    // Ends the child at once.
    void kill() noexcept;
    // Waits for the child's end: its exit status, -1 when it did not exit normally.
    int wait() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirantel::platform
