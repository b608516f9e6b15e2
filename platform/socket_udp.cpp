/*
 * Moves UDP datagrams on Linux, one at a time or many per system call. A batch owns arrays of
 * kernel headers that point at its own slots: receive_batch fills them and the accessors read the
 * results in place, while send_batch drains what add has queued. Single transfers go straight to
 * the socket, with the target given per call or fixed once by connect_to. The transfer calls pass
 * MSG_DONTWAIT, so waiting happens only in the poll calls of receive_wait and wait_any_readable.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_addr.h"
#include "platform/socket_internal.h"

namespace mirantel::platform {

// msgs holds raw pointers into storage, iovs and names, so none of these may be resized once the
// constructor has run. Slot i of each array belongs to the same datagram.
struct UdpReceiveBatch::State {
    std::size_t buffer_len;
    std::vector<std::uint8_t> storage;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> names;
    std::vector<SocketAddress> from;
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t capacity, std::size_t buffer_len)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.buffer_len = buffer_len;
    s.storage.assign(capacity * buffer_len, 0);
    s.msgs.resize(capacity);
    s.iovs.resize(capacity);
    s.names.resize(capacity);
    s.from.resize(capacity);
    // The headers point at fixed storage; a receive only resets what the previous one used.
    for (std::size_t i = 0; i < capacity; ++i) {
        // Slot i owns buffer_len bytes from i * buffer_len: with 2048-byte buffers, slot 3 starts
        // at byte 6144.
        s.iovs[i].iov_base = s.storage.data() + i * s.buffer_len;
        s.iovs[i].iov_len = s.buffer_len;
        mmsghdr& m = s.msgs[i];
        m.msg_hdr.msg_name = &s.names[i];
        m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        m.msg_hdr.msg_iov = &s.iovs[i];
        m.msg_hdr.msg_iovlen = 1;
    }
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

std::size_t UdpReceiveBatch::capacity() const noexcept { return state_->msgs.size(); }

// The view points into the batch and holds its contents until a later receive overwrites the slot.
// i must be below the count receive_batch returned, because later slots still carry older results.
std::span<const std::uint8_t> UdpReceiveBatch::bytes(std::size_t i) const noexcept {
    const State& s = *state_;
    std::size_t len = s.msgs[i].msg_len;
    if (len > s.buffer_len) len = s.buffer_len;
    return {s.storage.data() + i * s.buffer_len, len};
}

const SocketAddress& UdpReceiveBatch::from(std::size_t i) const noexcept { return state_->from[i]; }

// The kernel sets MSG_TRUNC when a datagram was longer than buffer_len; the excess is gone and
// bytes shows only its start.
bool UdpReceiveBatch::truncated(std::size_t i) const noexcept {
    return (state_->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

struct UdpSendBatch::State {
    std::size_t count = 0;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> names;
};

UdpSendBatch::UdpSendBatch(std::size_t capacity) : state_(std::make_unique<State>()) {
    state_->msgs.resize(capacity);
    state_->iovs.resize(capacity);
    state_->names.resize(capacity);
}

UdpSendBatch::~UdpSendBatch() = default;

// Stores only the payload's pointer and length, so the caller must keep the bytes alive and
// unchanged until send_batch returns; the address is copied into the slot. A full batch returns
// false and stays as it was.
bool UdpSendBatch::add(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept {
    State& s = *state_;
    if (s.count == s.msgs.size()) return false;
    std::size_t i = s.count++;
    s.iovs[i].iov_base = const_cast<std::uint8_t*>(bytes.data());
    s.iovs[i].iov_len = bytes.size();
    mmsghdr& m = s.msgs[i];
    // A reused slot still carries its header from an earlier round, so it is wiped before the
    // fields are set.
    m = mmsghdr{};
    m.msg_hdr.msg_name = &s.names[i];
    m.msg_hdr.msg_namelen = to_sockaddr(to, s.names[i]);
    m.msg_hdr.msg_iov = &s.iovs[i];
    m.msg_hdr.msg_iovlen = 1;
    return true;
}

std::size_t UdpSendBatch::size() const noexcept { return state_->count; }
void UdpSendBatch::clear() noexcept { state_->count = 0; }

Result<UdpSocket> UdpSocket::open_bound(const SocketAddress& addr) {
    auto h = new_socket(addr, SOCK_DGRAM);
    if (!h) return h.error();
    int fd = h->fd();
    // No SO_REUSEADDR / SO_REUSEPORT: Linux then refuses any second bind of the port, the
    // exclusive use the server relies on. Buffer sizes are a wish; the kernel may cap them.
    (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, udp_buffer_bytes);
    (void)set_int_option(fd, SOL_SOCKET, SO_SNDBUF, udp_buffer_bytes);
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(addr, ss);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(errno);
    // Unconnected UDP sockets on Linux do not report ICMP errors, so there is no
    // connection-reset switch to turn off.
    if (auto s = set_nonblocking_fd(fd, true); !s) return s.error();
    return UdpSocket(std::move(*h));
}

Result<SocketAddress> UdpSocket::local_address() const { return local_address_of(handle_.fd()); }

IoResult UdpSocket::receive_batch(UdpReceiveBatch& batch, std::size_t max) noexcept {
    auto& s = batch.state();
    std::size_t n = std::min(max, s.msgs.size());
    if (n == 0) return {IoStatus::ok, 0, 0};
    int got = ::recvmmsg(handle_.fd(), s.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) return io_failure(errno);
    for (int i = 0; i < got; ++i) {
        s.from[i] = from_sockaddr(s.names[i]);
        // What the call wrote back, ready for the next one (the length and flags it reports
        // are read before that).
        s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    return {IoStatus::ok, static_cast<std::size_t>(got), 0};
}

std::size_t UdpSocket::send_batch(UdpSendBatch& batch) noexcept {
    auto& s = batch.state();
    std::size_t sent = 0, i = 0;
    while (i < s.count) {
        // The kernel may stop partway and return how many it took; the error then shows when the
        // next call starts at the refused datagram. With 5 queued and the third refused, the calls
        // return 2, -1 and 2, so sent ends at 4.
        int r = ::sendmmsg(handle_.fd(), s.msgs.data() + i, static_cast<unsigned>(s.count - i),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            i += static_cast<std::size_t>(r);
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            ++i;   // this datagram is lost; the ones after it still go out
        }
    }
    batch.clear();
    return sent;
}

IoResult UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept {
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(to, ss);
    ssize_t n = ::sendto(handle_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(errno);
}

IoResult UdpSocket::receive_wait(std::span<std::uint8_t> into, SocketAddress& from, std::int64_t timeout_us) noexcept {
    pollfd p{handle_.fd(), POLLIN, 0};
    // Rounds up so that a short wait does not turn into no wait: 1 us gives 1 ms, 1500 us gives 2
    // ms. A negative value must become 0 because poll takes it as no time limit.
    int ms = static_cast<int>((timeout_us + 999) / 1000);
    int rc = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0) return io_failure(errno);
    if (rc == 0) return {IoStatus::would_block, 0, 0};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_TRUNC makes the call return the datagram's full length even when it did not fit: 1500
    // bytes into a 1200-byte buffer return 1500, reported below as transient with EMSGSIZE. The
    // sender's address is set in that case too.
    ssize_t n = ::recvfrom(handle_.fd(), into.data(), into.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return io_failure(errno);
    from = from_sockaddr(ss);
    if (static_cast<std::size_t>(n) > into.size()) return {IoStatus::transient, static_cast<std::size_t>(n), EMSGSIZE};
    return {IoStatus::ok, static_cast<std::size_t>(n), 0};
}

// Once connected, send needs no address, datagrams from other peers are filtered out by the
// kernel, and an ICMP port-unreachable can surface as ECONNREFUSED, the code port_unreachable
// looks for.
Status UdpSocket::connect_to(const SocketAddress& peer) noexcept {
    sockaddr_storage ss{};
    const socklen_t len = to_sockaddr(peer, ss);
    if (::connect(handle_.fd(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(errno);
    return Status::ok();
}

IoResult UdpSocket::send(std::span<const std::uint8_t> bytes) noexcept {
    const ssize_t n = ::send(handle_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    return io_failure(errno);
}

bool port_unreachable(const IoResult& r) noexcept { return r.status == IoStatus::transient && r.code == ECONNREFUSED; }

// Invalid handles are skipped, and sockets past max_waited_sockets valid ones are not watched. An
// error condition on a socket also gives true; a time-out, a failed call or an interrupting signal
// gives false.
bool wait_any_readable(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept {
    constexpr std::size_t most = max_waited_sockets;
    pollfd fds[most];
    std::size_t n = 0;
    for (const NativeSocket s : sockets) {
        if (n == most) break;
        if (s != invalid_socket) fds[n++] = {s, POLLIN, 0};
    }
    if (timeout_us < 0) timeout_us = 0;
    const timespec wait{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
    return ::ppoll(fds, n, &wait, nullptr) > 0;
}

}  // namespace mirantel::platform
