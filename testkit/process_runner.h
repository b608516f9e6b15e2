// testkit/process_runner.h -- starts the real miranteld binary with chosen arguments,
// environment and working directory, and collects its exit status and output. Every wait is
// bounded; a child that outlives its deadline is killed and the test fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace mirantel::test {

struct RunResult {
    int exit_status = -1;   // -1 when the child did not exit normally
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunOptions {
    std::string cwd;                                          // empty: inherit
    std::map<std::string, std::optional<std::string>> env;   // value nullopt = unset
    std::chrono::milliseconds deadline{20000};
    bool stdin_pipe = false;   // standard input from write_input() instead of /dev/null
};

// A running child with its standard output and error on pipes.
class Child {
public:
    Child(const std::vector<std::string>& args, const RunOptions& options, const std::string& exe = MIRANTELD_PATH)
        : deadline_(options.deadline),
          process_(exe, args, platform::ChildOptions{options.cwd, options.env, options.stdin_pipe}),
          started_(std::chrono::steady_clock::now()) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes to the child's standard input (with RunOptions::stdin_pipe); false when it failed.
    bool write_input(const std::string& text) { return process_.write_input(text); }
    // Ends the child's standard input.
    void close_input() { process_.close_input(); }
    bool out_closed() const { return !process_.out_open(); }

    bool started() const { return process_.started(); }
    std::int64_t pid() const { return process_.pid(); }
    void signal(int sig) { process_.signal(sig); }

    // Reads output until both pipes close, then reaps the child. Kills it at the deadline.
    RunResult finish() {
        while (process_.out_open() || process_.err_open()) {
            if (!pump(remaining_ms())) break;
        }
        if (process_.out_open() || process_.err_open()) process_.kill();
        RunResult r;
        r.exit_status = process_.wait();
        r.out = out_;
        r.err = err_;
        return r;
    }

    const std::string& out_so_far() const { return out_; }
    const std::string& err_so_far() const { return err_; }

    // Reads standard error until it contains `text`; false when the child closed its output or
    // the deadline passed first.
    bool wait_for_err(const std::string& text) {
        while (err_.find(text) == std::string::npos) {
            if (!process_.out_open() && !process_.err_open()) return false;
            if (!pump(remaining_ms())) return false;
        }
        return true;
    }

    // Reads whatever output arrives within `ms`; false when the deadline has passed.
    bool pump(int ms) {
        if (remaining_ms() <= 0) return false;
        process_.read_output(ms, out_, err_);
        return true;
    }

private:
    int remaining_ms() const {
        auto used = std::chrono::steady_clock::now() - started_;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - used).count());
    }

    std::chrono::milliseconds deadline_;
    platform::ChildProcess process_;
    std::chrono::steady_clock::time_point started_;
    std::string out_;
    std::string err_;
};

inline RunResult run_miranteld(const std::vector<std::string>& args, const RunOptions& options = {}) {
    Child child(args, options);
    if (!child.started()) return {};
    return child.finish();
}

}  // namespace mirantel::test
