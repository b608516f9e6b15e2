#include "platform/terminal.h"

#include <windows.h>

#include <cstdlib>

namespace mirantel::platform {
namespace {

// The console input mode to restore, shared with the exit path.
DWORD saved_mode = 0;
bool mode_saved = false;

void restore_mode() noexcept {
    if (mode_saved) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_mode);
        mode_saved = false;
    }
}

bool is_console(DWORD which) noexcept {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Key presses of the console's input queue as the bytes they type; other events are dropped.
std::string read_console_keys(HANDLE in) {
    std::string out;
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (!ReadConsoleInputA(in, records, 64, &got)) return out;
    for (DWORD i = 0; i < got; ++i) {
        const INPUT_RECORD& r = records[i];
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        const char c = r.Event.KeyEvent.uChar.AsciiChar;
        if (c == 0) continue;
        out.append(r.Event.KeyEvent.wRepeatCount > 0 ? r.Event.KeyEvent.wRepeatCount : 1, c);
    }
    return out;
}

}  // namespace

bool stdin_is_terminal() noexcept { return is_console(STD_INPUT_HANDLE); }
bool stdout_is_terminal() noexcept { return is_console(STD_OUTPUT_HANDLE); }

// Raw mode is the console without line input and echo; processed input stays on so that Ctrl+C
// still reaches the console control handler. The console keeps its mode after the process, so
// it is restored at exit too.
Result<std::unique_ptr<RawKeyboard>> RawKeyboard::open() {
    std::unique_ptr<RawKeyboard> k(new RawKeyboard());
    if (!stdin_is_terminal()) return k;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) return Error{static_cast<int>(GetLastError()), "cannot read the console mode"};
    saved_mode = mode;
    mode_saved = true;
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = std::atexit(restore_mode) == 0;
    if (!SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT)) {
        restore_mode();
        return Error{static_cast<int>(GetLastError()), "cannot put the console in raw mode"};
    }
    k->raw_ = true;
    return k;
}

RawKeyboard::~RawKeyboard() {
    if (raw_) restore_mode();
}

std::optional<std::string> RawKeyboard::read(std::int64_t timeout_us) {
    if (ended_) return std::nullopt;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        ended_ = true;
        return std::nullopt;
    }
    const DWORD ms = timeout_us <= 0 ? 0 : static_cast<DWORD>((timeout_us + 999) / 1000);
    if (raw_) {
        if (WaitForSingleObject(in, ms) != WAIT_OBJECT_0) return std::string();
        return read_console_keys(in);
    }
    // A pipe or a file: wait for bytes by peeking, in steps, up to the time-out.
    const DWORD type = GetFileType(in);
    if (type == FILE_TYPE_PIPE) {
        DWORD waited = 0;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
                ended_ = true;
                return std::nullopt;
            }
            if (available > 0) break;
            if (waited >= ms) return std::string();
            Sleep(1);
            ++waited;
        }
    }
    char buf[256];
    DWORD got = 0;
    if (!ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0) {
        ended_ = true;
        return std::nullopt;
    }
    return std::string(buf, got);
}

}  // namespace mirantel::platform
