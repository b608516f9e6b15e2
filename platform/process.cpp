/*
 * Covers stop signals, direct console input and output, environment and path lookups, and the CPU
 * time of another process. After install_stop_handler has run, a stop signal only sets an atomic
 * flag, which the program reads through stop_requested or waits for with wait_for_stop_request.
 * Before that call the signals keep the action the process started with. Console text bypasses
 * stdio, so it can overtake text still held in a stdio buffer.
 */
#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/paths.h"

namespace mirantel::platform {
namespace {

std::atomic<std::uint8_t> g_stop_requested{0};
std::atomic<std::uint8_t> g_shutdown_complete{0};

// Only stores a flag, because a handler may interrupt the program anywhere, even inside malloc or
// while a lock is held.
extern "C" void on_stop_signal(int) { g_stop_requested.store(1); }

// Continues after partial writes and interruptions. Any other error drops the rest of the text
// silently.
void write_fd(int fd, const std::string& text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::atomic<std::uint8_t>& stop_requested() noexcept { return g_stop_requested; }

// Does not say why it returned, so the caller reads the flag again. The time is split because
// nanosleep wants less than a second in tv_nsec: 1,500,000 becomes 1 s and 500,000,000 ns.
void wait_for_stop_request(std::int64_t timeout_us) noexcept {
    if (g_stop_requested.load() != 0 || timeout_us <= 0) return;
    // A stop signal ends the sleep early (EINTR); the handler has set the flag by then.
    const timespec t{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
    (void)::nanosleep(&t, nullptr);
}
std::atomic<std::uint8_t>& shutdown_complete() noexcept { return g_shutdown_complete; }

Status install_stop_handler() noexcept {
    // The flags stay zero, without SA_RESTART, so a stop signal makes a blocked read return EINTR
    // instead of resuming unnoticed.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(sig, &sa, nullptr) != 0) return os_error(errno);
    }
    // A peer closing a TLS connection must not kill the process.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return Status::ok();
}

// UTF-8 terminals interpret the escape sequences as they are.
void prepare_console() noexcept {}

// Operators use their own sleep inhibitors here.
void keep_system_awake() noexcept {}

// A variable set to nothing gives an empty string, an unset one nullopt. The copy stays valid if
// the environment changes later.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> user_config_home() {
    // Relative values are skipped, since they would depend on the current directory. With no
    // usable XDG_CONFIG_HOME, a HOME of "/srv/a" gives "/srv/a/.config".
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return xdg;
    if (auto home = env("HOME"); home && home->starts_with('/')) return join_path(*home, ".config");
    return std::nullopt;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // cuts it short.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

Result<std::string> executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return os_error(errno);
    // readlink cuts a long path without an error and adds no terminator, so a full buffer is taken
    // as too long.
    if (static_cast<std::size_t>(n) >= sizeof buf) return Error{ENAMETOOLONG, "path too long"};
    return std::string(buf, static_cast<std::size_t>(n));
}

// True for a session leader reading from a terminal, as when a terminal window starts the program
// directly instead of through a shell.
bool is_only_console_process() noexcept { return getsid(0) == getpid() && isatty(STDIN_FILENO) == 1; }

bool running_under_wine() noexcept { return false; }

void wait_for_enter() noexcept {
    char c;
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input and errors also return, so a closed standard input does not hang. Reading
        // single bytes leaves what follows the newline unread.
        if (n <= 0 || c == '\n') return;
    }
}

void write_stdout(const std::string& text) noexcept { write_fd(STDOUT_FILENO, text); }
void write_stderr(const std::string& text) noexcept { write_fd(STDERR_FILENO, text); }

bool stderr_is_terminal() noexcept { return ::isatty(2) == 1; }

namespace {

// The sum of /proc/<pid>/task/*/schedstat's first field (nanoseconds on the CPU).
std::optional<std::int64_t> threads_run_time_us(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return std::nullopt;
    unsigned long long total_ns = 0;
    bool any = false;
    for (const auto& task : tasks) {
        std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "re");
        // A thread can end between the listing and this open; it is skipped.
        if (!f) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) {
            total_ns += ns;
            any = true;
        }
        std::fclose(f);
    }
    // Tells "no counter could be read" from a true zero, so the caller can fall back to another
    // source.
    if (!any) return std::nullopt;
    return static_cast<std::int64_t>(total_ns / 1000);
}

}  // namespace

std::optional<std::int64_t> process_cpu_us_of(int pid) {
    if (pid <= 0) return std::nullopt;
    // The nanosecond counters are preferred, as /proc/<pid>/stat counts in much coarser clock
    // ticks.
    if (auto fine = threads_run_time_us(pid)) return fine;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return std::nullopt;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields 14 and 15 (utime, stime) follow the command name, which ends with the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    unsigned long long utime = 0, stime = 0;
    // `p + 2` skips ") " to the state letter, field 3; eleven fields are passed over to reach 14.
    // The command name may itself hold spaces or brackets, so counting from the start would go
    // wrong. Skipped fields are not counted in the result, hence 2.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return std::nullopt;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    // Multiplies before dividing to keep fractions of a second: 150 + 55 ticks at 100 per second
    // give 2,050,000.
    return static_cast<std::int64_t>((utime + stime) * 1'000'000ull / static_cast<unsigned long long>(ticks));
}

}  // namespace mirantel::platform
