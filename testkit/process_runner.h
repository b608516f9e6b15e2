// testkit/process_runner.h -- starts the real miranteld binary with chosen arguments,
// environment and working directory, and collects its exit status and output. Every wait is
// bounded; a child that outlives its deadline is killed and the test fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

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
        : deadline_(options.deadline) {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
        if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return;
        // Everything the child needs is built before fork: it only calls async-signal-safe code.
        std::vector<std::string> env_strings = environment(options.env);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = options.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
            execve(exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (options.stdin_pipe) {
            close(in_pipe[0]);
            in_fd_ = in_pipe[1];
        }
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        started_ = std::chrono::steady_clock::now();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
        close_input();
    }

    // Writes to the child's standard input (with RunOptions::stdin_pipe); false when it failed.
    bool write_input(const std::string& text) {
        if (in_fd_ < 0) return false;
        return ::write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Ends the child's standard input.
    void close_input() {
        if (in_fd_ >= 0) close(in_fd_);
        in_fd_ = -1;
    }
    bool out_closed() const { return out_fd_ < 0; }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }

    // Reads output until both pipes close, then reaps the child. Kills it at the deadline.
    RunResult finish() {
        RunResult r;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!pump(remaining_ms())) break;
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
            if (out_fd_ < 0 && err_fd_ < 0) return false;
            if (!pump(remaining_ms())) return false;
        }
        return true;
    }

    // Reads whatever output arrives within `ms`; false when the deadline has passed.
    bool pump(int ms) {
        if (remaining_ms() <= 0) return false;
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return true;
        if (poll(fds, static_cast<nfds_t>(n), ms) < 0) return true;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
            char buf[4096];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else {
                close(fd);
                fd = -1;
            }
        }
        return true;
    }

private:
    static std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string key = entry.substr(0, entry.find('='));
            if (changes.count(key) == 0) out.push_back(entry);
        }
        for (const auto& [key, value] : changes) {
            if (value) out.push_back(key + "=" + *value);
        }
        return out;
    }

    int remaining_ms() const {
        auto used = std::chrono::steady_clock::now() - started_;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - used).count());
    }

    std::chrono::milliseconds deadline_;
    std::chrono::steady_clock::time_point started_{};
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string out_;
    std::string err_;
};

inline RunResult run_miranteld(const std::vector<std::string>& args, const RunOptions& options = {}) {
    Child child(args, options);
    if (!child.started()) return {};
    return child.finish();
}

}  // namespace mirantel::test
