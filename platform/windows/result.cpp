#include "platform/result.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/windows/text.h"

namespace mirantel::platform {

namespace {

// The socket errors a user reads in start-up and connection messages, in the same words as on
// the other platform ("UDP 0.0.0.0:4433: address already in use"); the system's own text for
// them is long, and some systems have none.
const char* socket_error_text(int code) noexcept {
    switch (code) {
    case WSAEACCES: return "Permission denied";
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAEMSGSIZE: return "Message too long";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAENOBUFS: return "No buffer space available";
    case WSAETIMEDOUT: return "Connection timed out";
    default: return nullptr;
    }
}

}  // namespace

// Win32 and Winsock codes share one message table. The text loses its final period and line
// break, to read like the other platform's strerror text.
Error os_error(int code) {
    if (const char* text = socket_error_text(code)) return Error{code, text};
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                   nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(code);
    return Error{code, text};
}

}  // namespace mirantel::platform
