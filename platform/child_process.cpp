/*
 * Forks and execs a program with pipes on its standard streams, then works on the pid and pipe
 * ends kept in Impl. A caller feeds the child with write_input, drains it with read_output until
 * both outputs have closed, and collects its exit status with wait. A descriptor of -1 means
 * closed or never opened and a pid of -1 means nothing was started; the methods check for both.
 * Once the child is reaped its pid is not used for signals or waits again, since the system may
 * give that number to another process.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mirantel::platform {
namespace {

// Inherited entries named in `changes` are dropped first and the new values appended after, so a
// changed variable appears once and a nullopt one not at all.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (changes.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
        if (value) out.push_back(key + "=" + *value);
    }
    return out;
}

// Resets the caller's variable, so a second call does nothing instead of closing a reused
// descriptor number.
void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    // The copies that dup2 makes in the child lack O_CLOEXEC, so execve closes the original pipe
    // ends there. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return;
    }
    // Everything the child needs is built before fork: it only calls async-signal-safe code.
    std::vector<std::string> env_strings = environment(options.env);
    // The pointers refer to `program`, `args` and `env_strings`, which must stay unchanged until
    // the fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int input = options.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Failures from here on show only as exit status 127 from wait(); started() is true once
        // fork succeeds. _exit skips exit handlers and the stdio buffers copied from the parent.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (options.stdin_pipe) ::close(in_pipe[0]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (options.stdin_pipe) ::close(in_pipe[1]);
        return;
    }
    impl_->pid = pid;
    impl_->out_fd = out_pipe[0];
    impl_->err_fd = err_pipe[0];
    impl_->in_fd = options.stdin_pipe ? in_pipe[1] : -1;
}

ChildProcess::~ChildProcess() {
    // SIGKILL comes first so that the wait is short; the wait keeps the child from staying a
    // zombie.
    if (impl_->pid > 0 && !impl_->reaped) {
        ::kill(impl_->pid, SIGKILL);
        waitpid(impl_->pid, nullptr, 0);
    }
    close_fd(impl_->out_fd);
    close_fd(impl_->err_fd);
    close_fd(impl_->in_fd);
}

bool ChildProcess::started() const noexcept { return impl_->pid > 0; }
std::int64_t ChildProcess::pid() const noexcept { return impl_->pid; }

bool ChildProcess::write_input(std::string_view text) {
    if (impl_->in_fd < 0) return false;
    // A partial write also counts as failure, and the caller is not told how much went in.
    return ::write(impl_->in_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::close_input() noexcept { close_fd(impl_->in_fd); }

void ChildProcess::read_output(int timeout_ms, std::string& out, std::string& err) {
    pollfd fds[2];
    std::string* sinks[2];
    int n = 0;
    if (impl_->out_fd >= 0) {
        sinks[n] = &out;
        fds[n++] = {impl_->out_fd, POLLIN, 0};
    }
    if (impl_->err_fd >= 0) {
        sinks[n] = &err;
        fds[n++] = {impl_->err_fd, POLLIN, 0};
    }
    // After a timeout poll returns 0 with no events set, so the loop below reads nothing.
    if (n == 0 || poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) return;
    for (int i = 0; i < n; ++i) {
        // poll reports a hang-up even though only POLLIN was asked for, so a closed stream gets
        // here and reads 0. Each call takes at most 4096 bytes per stream, so callers loop.
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else {
            close_fd(fds[i].fd == impl_->out_fd ? impl_->out_fd : impl_->err_fd);
        }
    }
}

bool ChildProcess::out_open() const noexcept { return impl_->out_fd >= 0; }
bool ChildProcess::err_open() const noexcept { return impl_->err_fd >= 0; }

void ChildProcess::signal(int sig) noexcept {
    if (impl_->pid > 0 && !impl_->reaped) ::kill(impl_->pid, sig);
}

void ChildProcess::kill() noexcept { signal(SIGKILL); }

int ChildProcess::wait() noexcept {
    if (impl_->pid <= 0) return -1;
    if (!impl_->reaped) {
        int status = 0;
        waitpid(impl_->pid, &status, 0);
        impl_->reaped = true;
        // The status is kept because a child can be reaped only once; later calls return the same
        // value. Exit code 3 gives 3, death by a signal gives -1.
        impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return impl_->status;
}

}  // namespace mirantel::platform
