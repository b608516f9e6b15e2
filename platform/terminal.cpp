/*
 * Puts the terminal on standard input into raw mode and reads keys from it with a time limit. open
 * saves the settings in file-wide state, then installs the exit hook and signal handlers, and only
 * then changes the mode, so each way out finds something to restore. That state has room for one
 * keyboard, so only one in raw mode may exist at a time.
 */
#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mirantel::platform {
namespace {

// The settings to restore, shared with the exit and signal paths (which may not allocate).
struct termios saved_settings;
volatile sig_atomic_t settings_saved = 0;

void restore_settings() noexcept {
    if (settings_saved) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
        // Clearing the flag makes a second call do nothing, as when the exit hook runs after the
        // destructor.
        settings_saved = 0;
    }
}

struct sigaction previous_actions[3];
constexpr int restoring_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// Restores the terminal, then lets the handler that was there before run (the stop handler
// sets its flag; a default action ends the process with the terminal already sane).
void restore_on_signal(int sig) {
    // tcsetattr is async-signal-safe.
    if (settings_saved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    for (int i = 0; i < 3; ++i) {
        if (restoring_signals[i] != sig) continue;
        const struct sigaction& prev = previous_actions[i];
        if (prev.sa_handler == SIG_IGN) return;
        if (prev.sa_handler == SIG_DFL) {
            (void)sigaction(sig, &prev, nullptr);
            (void)raise(sig);
            // The signal is blocked while its handler runs, so the raised one is delivered on
            // return and meets the default action.
            return;
        }
        if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler) prev.sa_handler(sig);
    }
}

}  // namespace

bool stdin_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

Result<std::unique_ptr<RawKeyboard>> RawKeyboard::open() {
    std::unique_ptr<RawKeyboard> k(new RawKeyboard());
    // raw_ stays false here, which tells the destructor to leave the terminal and the signal
    // handlers alone.
    if (!stdin_is_terminal()) return k;
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return Error{errno, "cannot read the terminal settings"};
    saved_settings = t;
    // Set only after the copy is complete, because the signal handler uses saved_settings as soon
    // as it sees the flag.
    settings_saved = 1;
    static bool exit_hook = false;
    if (!exit_hook) {
        exit_hook = std::atexit(restore_settings) == 0;
    }
    for (int i = 0; i < 3; ++i) {
        struct sigaction a {};
        a.sa_handler = restore_on_signal;
        sigemptyset(&a.sa_mask);
        (void)sigaction(restoring_signals[i], &a, &previous_actions[i]);
    }
    // Keys one at a time, unechoed; signals (Ctrl+C) stay on.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        restore_settings();
        return Error{errno, "cannot put the terminal in raw mode"};
    }
    k->raw_ = true;
    return k;
}

// Settings go back before the handlers do, so a signal arriving in between no longer finds the
// terminal raw.
RawKeyboard::~RawKeyboard() {
    if (!raw_) return;
    restore_settings();
    for (int i = 0; i < 3; ++i) (void)sigaction(restoring_signals[i], &previous_actions[i], nullptr);
}

std::optional<std::string> RawKeyboard::read(std::int64_t timeout_us) {
    if (ended_) return std::nullopt;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ms = static_cast<int>(timeout_us <= 0 ? 0 : (timeout_us + 999) / 1000);
    const int n = ::poll(&p, 1, ms);
    // A time-out and a poll cut short by a signal both read as no input, not as the end.
    if (n <= 0) return std::string();
    char buf[256];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // The end is remembered, so later calls return nullopt without touching standard input.
        ended_ = true;
        return std::nullopt;
    }
    if (got < 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(got));
}

}  // namespace mirantel::platform
