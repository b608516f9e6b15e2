/*
 * Wraps TCP sockets in move-only owners and turns errno into IoStatus values. Outgoing and
 * listening sockets start in new_socket, which hands back a SocketHandle, so an early return in a
 * later setup step closes the descriptor. The handle then moves into a TcpStream or TcpListener,
 * while accept wraps the descriptors it receives itself. Setup calls report failure through
 * os_error; the transfer calls and accept go through io_failure.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_addr.h"
#include "platform/socket_internal.h"

namespace mirantel::platform {
namespace {

constexpr std::size_t max_send_parts = 64;

}  // namespace

// would_block and interrupted carry code 0; the other two kinds keep the errno value, so EMSGSIZE
// gives transient with code EMSGSIZE and EBADF gives error with code EBADF.
IoResult io_failure(int err) noexcept {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal case labels would not compile.
    case EWOULDBLOCK:
#endif
        return {IoStatus::would_block, 0, 0};
    case EINTR:
        return {IoStatus::interrupted, 0, 0};
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EMSGSIZE:
    case ENETRESET:
        return {IoStatus::transient, 0, err};
    default:
        return {IoStatus::error, 0, err};
    }
}

Status set_int_option(NativeSocket fd, int level, int name, int value) noexcept {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) return os_error(errno);
    return Status::ok();
}

Status set_nonblocking_fd(NativeSocket fd, bool on) noexcept {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes. The second call is skipped when the mode is already right.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return os_error(errno);
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return os_error(errno);
    return Status::ok();
}

Result<SocketAddress> local_address_of(NativeSocket fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return os_error(errno);
    return from_sockaddr(ss);
}

Result<SocketHandle> new_socket(const SocketAddress& addr, int type) {
    int fd = ::socket(os_family(addr), type | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    // From here the handle owns fd, so a failed option below closes it on return.
    SocketHandle h(fd);
    // One family per socket: an IPv6 socket never also serves IPv4.
    if (addr.ip.family == AddressFamily::ipv6) {
        if (auto s = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); !s) return s.error();
    }
    return h;
}

// Releases the descriptor held so far before taking the other one. Without the self check, a
// self-move would close the very socket it should keep; clearing o.fd_ stops two destructors from
// closing one number.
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
        ::close(fd_);
        // Makes a second close, or the destructor after an explicit close, do nothing, so a number
        // the system has since reused is not closed by mistake.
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
    // The socket's family comes from `to`, so `from` must be of the same family or bind fails.
    auto h = new_socket(to, SOCK_STREAM);
    if (!h) return h.error();
    sockaddr_storage local{};
    const socklen_t local_len = to_sockaddr(from, local);
    if (::bind(h->fd(), reinterpret_cast<const sockaddr*>(&local), local_len) != 0) return os_error(errno);
    return connect_handle(std::move(*h), to);
}

Result<TcpStream> TcpStream::connect_handle(SocketHandle h, const SocketAddress& to) {
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(to, ss);
    int rc;
    do {
        rc = ::connect(h.fd(), reinterpret_cast<const sockaddr*>(&ss), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return os_error(errno);
    return TcpStream(std::move(h));
}

Status TcpStream::set_nodelay(bool on) noexcept {
    return set_int_option(handle_.fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Status TcpStream::set_nonblocking(bool on) noexcept { return set_nonblocking_fd(handle_.fd(), on); }

Status TcpStream::set_timeouts(std::int64_t receive_us, std::int64_t send_us) noexcept {
    auto as_tv = [](std::int64_t us) {
        timeval tv{};
        // Splits microseconds into two fields: 2'500'000 becomes 2 s and 500'000 us. A timeval of
        // zero means no time limit.
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
        return tv;
    };
    timeval rcv = as_tv(receive_us), snd = as_tv(send_us);
    if (setsockopt(handle_.fd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) return os_error(errno);
    if (setsockopt(handle_.fd(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) return os_error(errno);
    receive_timeout_us_ = receive_us > 0 ? receive_us : 0;
    return Status::ok();
}

IoResult TcpStream::receive(std::span<std::uint8_t> into) noexcept {
    ssize_t n = ::recv(handle_.fd(), into.data(), into.size(), 0);
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    // recv returns 0 both at end of stream and for an empty buffer; the latter gives ok with 0
    // bytes, not closed.
    if (n == 0) return into.empty() ? IoResult{} : IoResult{IoStatus::closed, 0, 0};
    return io_failure(errno);
}

IoResult TcpStream::send(std::span<const std::uint8_t> bytes) noexcept {
    ssize_t n = ::send(handle_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(errno);
}

// Gathers the non-empty parts for one sendmsg. The result may count fewer bytes than the parts
// hold, because the kernel took less or there were more than 64 of them, so callers must advance
// by bytes, not by parts.
IoResult TcpStream::send_vectored(std::span<const std::span<const std::uint8_t>> parts) noexcept {
    iovec iov[max_send_parts];
    std::size_t count = 0;
    for (const auto& p : parts) {
        if (count == max_send_parts) break;
        if (p.empty()) continue;
        iov[count].iov_base = const_cast<std::uint8_t*>(p.data());
        iov[count].iov_len = p.size();
        ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(handle_.fd(), &msg, MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(errno);
}

void TcpStream::shutdown_write() noexcept { ::shutdown(handle_.fd(), SHUT_WR); }

Result<SocketAddress> TcpStream::local_address() const { return local_address_of(handle_.fd()); }

// ---- TcpListener ---------------------------------------------------------------------------

Result<TcpListener> TcpListener::open_bound(const SocketAddress& addr) {
    auto h = new_socket(addr, SOCK_STREAM);
    if (!h) return h.error();
    int fd = h->fd();
    // Allows a restart while old connections sit in TIME_WAIT; Linux still refuses a second
    // listener on the same port, which keeps the port exclusive.
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !s) return s.error();
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(addr, ss);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(errno);
    if (::listen(fd, listen_backlog) != 0) return os_error(errno);
    if (auto s = set_nonblocking_fd(fd, true); !s) return s.error();
    return TcpListener(std::move(*h));
}

Result<SocketAddress> TcpListener::local_address() const { return local_address_of(handle_.fd()); }

IoResult TcpListener::accept(AcceptedStream& out) noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Linux does not pass the listener's O_NONBLOCK on to the accepted socket, so the new one
    // blocks.
    int fd = ::accept4(handle_.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return io_failure(errno);
    // Closes whatever stream `out` still held; after a failed accept `out` is left untouched.
    out.stream = TcpStream(SocketHandle(fd));
    out.peer = from_sockaddr(ss);
    return {IoStatus::ok, 0, 0};
}

}  // namespace mirantel::platform
