#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_addr.h"
#include "platform/socket_internal.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace mirantel::platform {
namespace {

SOCKET raw(NativeSocket s) noexcept { return static_cast<SOCKET>(s); }

// Winsock has no batch calls for UDP: a batch is a loop of single non-blocking calls.
int receive_one(NativeSocket fd, std::uint8_t* into, std::size_t len, sockaddr_storage& from) noexcept {
    int from_len = sizeof from;
    return ::recvfrom(raw(fd), reinterpret_cast<char*>(into), static_cast<int>(len), 0,
                      reinterpret_cast<sockaddr*>(&from), &from_len);
}

}  // namespace

Status disable_connection_reset(NativeSocket fd) noexcept {
    DWORD off = 0, returned = 0;
    if (WSAIoctl(raw(fd), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return os_error(WSAGetLastError());
    }
    return Status::ok();
}

struct UdpReceiveBatch::State {
    std::size_t buffer_len;
    std::vector<std::uint8_t> storage;
    std::vector<std::size_t> lengths;
    std::vector<std::uint8_t> cut;
    std::vector<SocketAddress> from;
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t capacity, std::size_t buffer_len)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.buffer_len = buffer_len;
    s.storage.assign(capacity * buffer_len, 0);
    s.lengths.assign(capacity, 0);
    s.cut.assign(capacity, 0);
    s.from.resize(capacity);
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

std::size_t UdpReceiveBatch::capacity() const noexcept { return state_->lengths.size(); }

std::span<const std::uint8_t> UdpReceiveBatch::bytes(std::size_t i) const noexcept {
    const State& s = *state_;
    return {s.storage.data() + i * s.buffer_len, s.lengths[i]};
}

const SocketAddress& UdpReceiveBatch::from(std::size_t i) const noexcept { return state_->from[i]; }

bool UdpReceiveBatch::truncated(std::size_t i) const noexcept { return state_->cut[i] != 0; }

struct UdpSendBatch::State {
    std::size_t count = 0;
    std::vector<std::span<const std::uint8_t>> bytes;
    std::vector<sockaddr_storage> names;
    std::vector<int> name_lengths;
};

UdpSendBatch::UdpSendBatch(std::size_t capacity) : state_(std::make_unique<State>()) {
    state_->bytes.resize(capacity);
    state_->names.resize(capacity);
    state_->name_lengths.resize(capacity);
}

UdpSendBatch::~UdpSendBatch() = default;

bool UdpSendBatch::add(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept {
    State& s = *state_;
    if (s.count == s.bytes.size()) return false;
    const std::size_t i = s.count++;
    s.bytes[i] = bytes;
    s.name_lengths[i] = to_sockaddr(to, s.names[i]);
    return true;
}

std::size_t UdpSendBatch::size() const noexcept { return state_->count; }

void UdpSendBatch::clear() noexcept { state_->count = 0; }

Result<UdpSocket> UdpSocket::open_bound(const SocketAddress& addr) {
    auto h = new_socket(addr, SOCK_DGRAM);
    if (!h) return h.error();
    const NativeSocket fd = h->fd();
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); !s) return s.error();
    // Buffer sizes are a wish; the system may cap them.
    (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, udp_buffer_bytes);
    (void)set_int_option(fd, SOL_SOCKET, SO_SNDBUF, udp_buffer_bytes);
    sockaddr_storage ss{};
    const int len = to_sockaddr(addr, ss);
    if (::bind(raw(fd), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(WSAGetLastError());
    if (auto s = disable_connection_reset(fd); !s) return s.error();
    if (auto s = set_nonblocking_fd(fd, true); !s) return s.error();
    return UdpSocket(std::move(*h));
}

Result<SocketAddress> UdpSocket::local_address() const { return local_address_of(handle_.fd()); }

// A datagram longer than its buffer arrives cut, with error 10040: it is marked truncated and
// counts as received, as the other platform reports it. Any other error ends the batch; it is
// the result only when nothing was received before it.
IoResult UdpSocket::receive_batch(UdpReceiveBatch& batch, std::size_t max) noexcept {
    auto& s = batch.state();
    const std::size_t n = std::min(max, s.lengths.size());
    std::size_t got = 0;
    while (got < n) {
        sockaddr_storage from{};
        std::uint8_t* slot = s.storage.data() + got * s.buffer_len;
        const int r = receive_one(handle_.fd(), slot, s.buffer_len, from);
        if (r >= 0) {
            s.lengths[got] = static_cast<std::size_t>(r);
            s.cut[got] = 0;
        } else {
            const int err = WSAGetLastError();
            if (err != WSAEMSGSIZE) {
                if (got > 0) break;
                return io_failure(err);
            }
            s.lengths[got] = s.buffer_len;
            s.cut[got] = 1;
        }
        s.from[got] = from_sockaddr(from);
        ++got;
    }
    return {IoStatus::ok, got, 0};
}

std::size_t UdpSocket::send_batch(UdpSendBatch& batch) noexcept {
    auto& s = batch.state();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
        const auto& b = s.bytes[i];
        // A datagram the system refuses is lost; the ones after it still go out.
        if (::sendto(raw(handle_.fd()), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                     reinterpret_cast<const sockaddr*>(&s.names[i]), s.name_lengths[i]) >= 0) {
            ++sent;
        }
    }
    batch.clear();
    return sent;
}

IoResult UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept {
    sockaddr_storage ss{};
    const int len = to_sockaddr(to, ss);
    const int n = ::sendto(raw(handle_.fd()), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                           0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(WSAGetLastError());
}

IoResult UdpSocket::receive_wait(std::span<std::uint8_t> into, SocketAddress& from, std::int64_t timeout_us) noexcept {
    WSAPOLLFD p{raw(handle_.fd()), POLLRDNORM, 0};
    const int ms = timeout_us <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((timeout_us + 999) / 1000, 0x7FFFFFFF));
    const int rc = WSAPoll(&p, 1, ms);
    if (rc < 0) return io_failure(WSAGetLastError());
    if (rc == 0) return {IoStatus::would_block, 0, 0};
    sockaddr_storage ss{};
    const int n = receive_one(handle_.fd(), into.data(), into.size(), ss);
    if (n < 0) {
        const int err = WSAGetLastError();
        if (err == WSAEMSGSIZE) {
            from = from_sockaddr(ss);
            return {IoStatus::transient, into.size(), err};
        }
        return io_failure(err);
    }
    from = from_sockaddr(ss);
    return {IoStatus::ok, static_cast<std::size_t>(n), 0};
}

Status UdpSocket::connect_to(const SocketAddress& peer) noexcept {
    sockaddr_storage ss{};
    const int len = to_sockaddr(peer, ss);
    if (::connect(raw(handle_.fd()), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(WSAGetLastError());
    // open_bound switched the report of a closed port off; this socket has one peer and wants it.
    DWORD on = 1, returned = 0;
    if (WSAIoctl(raw(handle_.fd()), SIO_UDP_CONNRESET, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return os_error(WSAGetLastError());
    }
    return Status::ok();
}

IoResult UdpSocket::send(std::span<const std::uint8_t> bytes) noexcept {
    const int n = ::send(raw(handle_.fd()), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(WSAGetLastError());
}

// Winsock reports the ICMP port-unreachable of a UDP socket as a connection reset (10054).
bool port_unreachable(const IoResult& r) noexcept {
    return r.status == IoStatus::transient && (r.code == WSAECONNRESET || r.code == WSAECONNREFUSED);
}

bool wait_any_readable(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept {
    constexpr std::size_t most = max_waited_sockets;
    WSAPOLLFD fds[most];
    ULONG n = 0;
    for (const NativeSocket s : sockets) {
        if (n == most) break;
        if (s != invalid_socket) fds[n++] = {raw(s), POLLRDNORM, 0};
    }
    if (n == 0) return false;
    const int ms = timeout_us <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((timeout_us + 999) / 1000, 0x7FFFFFFF));
    return WSAPoll(fds, n, ms) > 0;
}

}  // namespace mirantel::platform
