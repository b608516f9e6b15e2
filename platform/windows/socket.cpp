#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <mutex>

#include "platform/socket_addr.h"
#include "platform/socket_internal.h"

namespace mirantel::platform {
namespace {

constexpr std::size_t max_send_parts = 64;

// Winsock is started once per process, on the first socket, and stays up until exit.
Status start_winsock() noexcept {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return os_error(started);
    return Status::ok();
}

SOCKET raw(NativeSocket s) noexcept { return static_cast<SOCKET>(s); }

Error socket_error() { return os_error(WSAGetLastError()); }

}  // namespace

IoResult io_failure(int err) noexcept {
    switch (err) {
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:   // a blocking call's time-out (set_timeouts)
        return {IoStatus::would_block, 0, 0};
    case WSAEINTR:
        return {IoStatus::interrupted, 0, 0};
    case WSAECONNREFUSED:
    case WSAECONNRESET:    // 10054
    case WSAECONNABORTED:
    case WSAEMSGSIZE:      // 10040
    case WSAENETRESET:     // 10052
        return {IoStatus::transient, 0, err};
    default:
        return {IoStatus::error, 0, err};
    }
}

Status set_int_option(NativeSocket fd, int level, int name, int value) noexcept {
    if (setsockopt(raw(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        return socket_error();
    }
    return Status::ok();
}

Status set_nonblocking_fd(NativeSocket fd, bool on) noexcept {
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(raw(fd), FIONBIO, &mode) != 0) return socket_error();
    return Status::ok();
}

Result<SocketAddress> local_address_of(NativeSocket fd) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(raw(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return socket_error();
    return from_sockaddr(ss);
}

// Not inherited by child processes (the other platform's close-on-exec).
Result<SocketHandle> new_socket(const SocketAddress& addr, int type) {
    if (Status started = start_winsock(); !started) return started.error();
    SOCKET s = WSASocketW(os_family(addr), type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return socket_error();
    SocketHandle h(static_cast<NativeSocket>(s));
    // One family per socket: an IPv6 socket never also serves IPv4.
    if (addr.ip.family == AddressFamily::ipv6) {
        if (auto st = set_int_option(h.fd(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !st) return st.error();
    }
    return h;
}

SocketHandle& SocketHandle::operator=(SocketHandle&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = invalid_socket;
    }
    return *this;
}

void SocketHandle::close() noexcept {
    if (is_open()) {
        closesocket(raw(fd_));
        fd_ = invalid_socket;
    }
}

// ---- TcpStream -----------------------------------------------------------------------------

Result<TcpStream> TcpStream::connect(const SocketAddress& to) {
    auto h = new_socket(to, SOCK_STREAM);
    if (!h) return h.error();
    return connect_handle(std::move(*h), to);
}

Result<TcpStream> TcpStream::connect_from(const SocketAddress& from, const SocketAddress& to) {
    auto h = new_socket(to, SOCK_STREAM);
    if (!h) return h.error();
    sockaddr_storage local{};
    const int local_len = to_sockaddr(from, local);
    if (::bind(raw(h->fd()), reinterpret_cast<const sockaddr*>(&local), local_len) != 0) return socket_error();
    return connect_handle(std::move(*h), to);
}

Result<TcpStream> TcpStream::connect_handle(SocketHandle h, const SocketAddress& to) {
    sockaddr_storage ss{};
    const int len = to_sockaddr(to, ss);
    if (::connect(raw(h.fd()), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return socket_error();
    return TcpStream(std::move(h));
}

Status TcpStream::set_nodelay(bool on) noexcept {
    return set_int_option(handle_.fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Status TcpStream::set_nonblocking(bool on) noexcept { return set_nonblocking_fd(handle_.fd(), on); }

// Winsock takes whole milliseconds; a wish below one millisecond still waits one.
Status TcpStream::set_timeouts(std::int64_t receive_us, std::int64_t send_us) noexcept {
    auto as_ms = [](std::int64_t us) -> DWORD {
        if (us <= 0) return 0;
        return us >= 0x7FFFFFFFll * 1000 ? 0x7FFFFFFF : static_cast<DWORD>((us + 999) / 1000);
    };
    const DWORD rcv = as_ms(receive_us), snd = as_ms(send_us);
    if (setsockopt(raw(handle_.fd()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv) != 0 ||
        setsockopt(raw(handle_.fd()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&snd), sizeof snd) != 0) {
        return socket_error();
    }
    receive_timeout_us_ = rcv == 0 ? 0 : receive_us;
    return Status::ok();
}

IoResult TcpStream::receive(std::span<std::uint8_t> into) noexcept {
    // Some Winsock implementations (Wine's) let a blocking recv wait past SO_RCVTIMEO: with a
    // time-out set, wait for the data first. A peer's end of stream or a failure wakes the wait
    // too, and recv then reports it.
    if (receive_timeout_us_ > 0 && !into.empty()) {
        WSAPOLLFD p{raw(handle_.fd()), POLLRDNORM, 0};
        const int ms = static_cast<int>(std::min<std::int64_t>((receive_timeout_us_ + 999) / 1000, 0x7FFFFFFF));
        const int rc = WSAPoll(&p, 1, ms);
        if (rc < 0) return io_failure(WSAGetLastError());
        if (rc == 0) return {IoStatus::would_block, 0, 0};
    }
    const int want = into.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(into.size());
    const int n = ::recv(raw(handle_.fd()), reinterpret_cast<char*>(into.data()), want, 0);
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    if (n == 0) return into.empty() ? IoResult{} : IoResult{IoStatus::closed, 0, 0};
    return io_failure(WSAGetLastError());
}

IoResult TcpStream::send(std::span<const std::uint8_t> bytes) noexcept {
    const int want = bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes.size());
    const int n = ::send(raw(handle_.fd()), reinterpret_cast<const char*>(bytes.data()), want, 0);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(WSAGetLastError());
}

IoResult TcpStream::send_vectored(std::span<const std::span<const std::uint8_t>> parts) noexcept {
    WSABUF bufs[max_send_parts];
    DWORD count = 0;
    for (const auto& p : parts) {
        if (count == max_send_parts) break;
        if (p.empty()) continue;
        bufs[count].buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(p.data()));
        bufs[count].len = static_cast<ULONG>(p.size());
        ++count;
    }
    DWORD sent = 0;
    if (WSASend(raw(handle_.fd()), bufs, count, &sent, 0, nullptr, nullptr) != 0) {
        return io_failure(WSAGetLastError());
    }
    return {IoStatus::ok, sent, 0};
}

void TcpStream::shutdown_write() noexcept { ::shutdown(raw(handle_.fd()), SD_SEND); }

Result<SocketAddress> TcpStream::local_address() const { return local_address_of(handle_.fd()); }

// ---- TcpListener ---------------------------------------------------------------------------

Result<TcpListener> TcpListener::open_bound(const SocketAddress& addr) {
    auto h = new_socket(addr, SOCK_STREAM);
    if (!h) return h.error();
    const NativeSocket fd = h->fd();
    // Nobody else may bind the port while we hold it (address reuse here would allow that).
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); !s) return s.error();
    sockaddr_storage ss{};
    const int len = to_sockaddr(addr, ss);
    if (::bind(raw(fd), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return socket_error();
    if (::listen(raw(fd), listen_backlog) != 0) return socket_error();
    if (auto s = set_nonblocking_fd(fd, true); !s) return s.error();
    return TcpListener(std::move(*h));
}

Result<SocketAddress> TcpListener::local_address() const { return local_address_of(handle_.fd()); }

IoResult TcpListener::accept(AcceptedStream& out) noexcept {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const SOCKET s = ::accept(raw(handle_.fd()), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) return io_failure(WSAGetLastError());
    SocketHandle h(static_cast<NativeSocket>(s));
    // Winsock hands on the listener's non-blocking mode; callers expect a blocking socket.
    if (!set_nonblocking_fd(h.fd(), false)) return {IoStatus::transient, 0, WSAGetLastError()};
    out.stream = TcpStream(std::move(h));
    out.peer = from_sockaddr(ss);
    return {IoStatus::ok, 0, 0};
}

}  // namespace mirantel::platform
