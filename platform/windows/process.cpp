#include "platform/process.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/text.h"

namespace mirantel::platform {
namespace {

std::atomic<std::uint8_t> g_stop_requested{0};
std::atomic<std::uint8_t> g_shutdown_complete{0};

constexpr int shutdown_wait_steps = 40;   // of 50 ms: 2 s in all
constexpr DWORD shutdown_wait_step_ms = 50;

// Runs on a thread the system provides. After close, log-off and shutdown the system ends the
// process once the handler returns, so those events give the shutdown up to 2 s to finish.
BOOL WINAPI console_control_handler(DWORD event) {
    g_stop_requested.store(1);
    WakeByAddressAll(&g_stop_requested);   // the main thread's wait_for_stop_request
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        for (int i = 0; i < shutdown_wait_steps && g_shutdown_complete.load() == 0; ++i) Sleep(shutdown_wait_step_ms);
    }
    return TRUE;
}

void write_handle(DWORD which, const std::string& text) noexcept {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

bool is_console(DWORD which) noexcept {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::atomic<std::uint8_t>& stop_requested() noexcept { return g_stop_requested; }

void wait_for_stop_request(std::int64_t timeout_us) noexcept {
    if (g_stop_requested.load() != 0 || timeout_us <= 0) return;
    // The wait compares the byte itself, so a stop set before it begins ends it at once.
    std::uint8_t clear = 0;
    const DWORD ms = timeout_us >= 0x7FFFFFFFll * 1000 ? 0x7FFFFFFF : static_cast<DWORD>((timeout_us + 999) / 1000);
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&g_stop_requested), &clear, sizeof clear, ms);
}
std::atomic<std::uint8_t>& shutdown_complete() noexcept { return g_shutdown_complete; }

Status install_stop_handler() noexcept {
    if (!SetConsoleCtrlHandler(console_control_handler, TRUE)) return last_error();
    return Status::ok();
}

void prepare_console() noexcept {
    SetConsoleOutputCP(CP_UTF8);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void keep_system_awake() noexcept { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

std::optional<std::string> env(const char* name) {
    const std::wstring wide_name = widen(name);
    const DWORD need = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (need == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(need, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), need);
    if (got == 0 || got >= need) return std::nullopt;
    value.resize(got);
    return narrow(value);
}

// Roaming application data, where per-user settings belong; a relative value names no folder.
std::optional<std::string> user_config_home() {
    auto appdata = env("APPDATA");
    if (!appdata || appdata->size() < 3) return std::nullopt;
    const std::string& p = *appdata;
    const bool drive = p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    const bool unc = (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    if (!drive && !unc) return std::nullopt;
    return appdata;
}

std::optional<std::string> host_name() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &len)) return std::nullopt;
    return narrow(std::wstring_view(buf, len));
}

Result<std::string> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return last_error();
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return Error{ERROR_INSUFFICIENT_BUFFER, "path too long"};
        buf.resize(buf.size() * 2);
    }
}

// A console created for this process (started from the desktop) lists this process alone.
bool is_only_console_process() noexcept {
    DWORD ids[4] = {};
    return GetConsoleProcessList(ids, 4) == 1;
}

// Wine's ntdll exports its version; Windows' does not.
bool running_under_wine() noexcept {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void wait_for_enter() noexcept {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    char c = 0;
    while (true) {
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
    }
}

void write_stdout(const std::string& text) noexcept { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(const std::string& text) noexcept { write_handle(STD_ERROR_HANDLE, text); }

bool stderr_is_terminal() noexcept { return is_console(STD_ERROR_HANDLE); }

std::optional<std::int64_t> process_cpu_us_of(int pid) {
    if (pid <= 0) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    auto value = [](const FILETIME& ft) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    return (value(kernel) + value(user)) / 10;
}

}  // namespace mirantel::platform
