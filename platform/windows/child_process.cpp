#include "platform/child_process.h"

#include <windows.h>

#include <cwctype>

#include "platform/windows/text.h"

namespace mirantel::platform {
namespace {

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// space, a tab or a quote, with the backslashes before a quote (and before the closing quote)
// doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    }
    return true;
}

// This process's environment with `changes` applied, as the block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> wide_changes;
    for (const auto& [key, value] : changes) {
        wide_changes.emplace_back(widen(key), value ? std::optional<std::wstring>(widen(*value)) : std::nullopt);
    }
    std::wstring block;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            const std::wstring entry(e);
            const std::size_t eq = entry.find(L'=', 1);   // "=C:=C:\..." entries start with '='
            const std::wstring key = entry.substr(0, eq);
            bool changed = false;
            for (const auto& c : wide_changes) changed = changed || same_name(c.first, key);
            if (!changed) block.append(entry).push_back(L'\0');
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [key, value] : wide_changes) {
        if (value) block.append(key).append(L"=").append(*value).push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

void close_handle(HANDLE& h) noexcept {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

// A pipe whose end for the child (`child_reads` picks which) is inheritable.
bool make_pipe(HANDLE& parent_end, HANDLE& child_end, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
    parent_end = child_reads ? write_end : read_end;
    child_end = child_reads ? read_end : write_end;
    SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

struct ChildProcess::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    bool reaped = false;
    int status = -1;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    HANDLE in = nullptr;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
    HANDLE child_out = nullptr, child_err = nullptr, child_in = nullptr;
    bool ok = make_pipe(impl_->out, child_out, false) && make_pipe(impl_->err, child_err, false);
    if (ok && options.stdin_pipe) {
        ok = make_pipe(impl_->in, child_in, true);
    } else if (ok) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        child_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        ok = child_in != INVALID_HANDLE_VALUE;
        if (!ok) child_in = nullptr;
    }
    if (ok) {
        std::wstring line;
        append_argument(line, widen(program));
        for (const std::string& a : args) append_argument(line, widen(a));
        std::wstring env = environment_block(options.env);
        const std::wstring cwd = widen(options.cwd);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = child_err;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
            CloseHandle(pi.hThread);
            impl_->process = pi.hProcess;
            impl_->pid = pi.dwProcessId;
        }
    }
    close_handle(child_out);
    close_handle(child_err);
    close_handle(child_in);
    if (impl_->process == nullptr) {
        close_handle(impl_->out);
        close_handle(impl_->err);
        close_handle(impl_->in);
    }
}

ChildProcess::~ChildProcess() {
    if (impl_->process != nullptr) {
        if (!impl_->reaped) {
            TerminateProcess(impl_->process, 1);
            WaitForSingleObject(impl_->process, INFINITE);
        }
        CloseHandle(impl_->process);
    }
    close_handle(impl_->out);
    close_handle(impl_->err);
    close_handle(impl_->in);
}

bool ChildProcess::started() const noexcept { return impl_->process != nullptr; }
std::int64_t ChildProcess::pid() const noexcept { return impl_->pid; }

bool ChildProcess::write_input(std::string_view text) {
    if (impl_->in == nullptr) return false;
    DWORD written = 0;
    return WriteFile(impl_->in, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

void ChildProcess::close_input() noexcept { close_handle(impl_->in); }

// Anonymous pipes cannot be waited on together, so the streams are looked at every millisecond
// until output arrives or the time is up.
void ChildProcess::read_output(int timeout_ms, std::string& out, std::string& err) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        bool got_any = false;
        for (auto [handle, sink] : {std::pair{&impl_->out, &out}, std::pair{&impl_->err, &err}}) {
            if (*handle == nullptr) continue;
            DWORD available = 0;
            if (!PeekNamedPipe(*handle, nullptr, 0, nullptr, &available, nullptr)) {
                close_handle(*handle);   // the child closed its end
                got_any = true;
                continue;
            }
            if (available == 0) continue;
            char buf[4096];
            DWORD got = 0;
            if (ReadFile(*handle, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) && got > 0) {
                sink->append(buf, got);
            } else {
                close_handle(*handle);
            }
            got_any = true;
        }
        if (got_any || (impl_->out == nullptr && impl_->err == nullptr) || GetTickCount64() >= until) return;
        Sleep(1);
    }
}

bool ChildProcess::out_open() const noexcept { return impl_->out != nullptr; }
bool ChildProcess::err_open() const noexcept { return impl_->err != nullptr; }

void ChildProcess::signal(int) noexcept { kill(); }

void ChildProcess::kill() noexcept {
    if (impl_->process != nullptr && !impl_->reaped) TerminateProcess(impl_->process, 1);
}

int ChildProcess::wait() noexcept {
    if (impl_->process == nullptr) return -1;
    if (!impl_->reaped) {
        WaitForSingleObject(impl_->process, INFINITE);
        DWORD code = 0;
        impl_->status = GetExitCodeProcess(impl_->process, &code) ? static_cast<int>(code) : -1;
        impl_->reaped = true;
    }
    return impl_->status;
}

}  // namespace mirantel::platform
