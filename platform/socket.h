// platform/socket.h -- non-blocking UDP and TCP sockets for the network runtime.
// Each socket object is move-only and owned by one thread at a time; closed on destruction.
// Every call reports the outcome as an IoStatus so callers can apply their own retry rules
// without seeing errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/address.h"
#include "platform/result.h"

namespace mirantel::platform {

// UDP and TCP buffers of the bound server socket (2 MiB each way absorbs bursts between passes).
inline constexpr int udp_buffer_bytes = 2 * 1024 * 1024;
inline constexpr int listen_backlog = 128;

enum class IoStatus : std::uint8_t {
    ok,            // bytes moved (or a datagram received)
    would_block,   // nothing to do now
    interrupted,   // a signal arrived; retrying is safe
    transient,     // a datagram-path error that concerns one packet only (refused, reset, too long...)
    closed,        // end of stream (receive returned 0)
    error,         // anything else
};

struct IoResult {
    IoStatus status = IoStatus::ok;
    std::size_t bytes = 0;
    int code = 0;   // errno for the error kinds, 0 otherwise
};

// The OS's socket handle: a Winsock SOCKET (an unsigned pointer-sized value) or a descriptor.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket invalid_socket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket invalid_socket = -1;
#endif

// A plain OS socket handle; move-only, closed on destruction.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(NativeSocket fd) noexcept : fd_(fd) {}
    SocketHandle(SocketHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = invalid_socket; }
    SocketHandle& operator=(SocketHandle&& o) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { close(); }

    bool is_open() const noexcept { return fd_ != invalid_socket; }
    NativeSocket fd() const noexcept { return fd_; }
    void close() noexcept;

private:
    NativeSocket fd_ = invalid_socket;
};

// ---- UDP ---------------------------------------------------------------------------------

// Reusable storage for one receive batch: `capacity` datagrams of `buffer_len` bytes each,
// allocated once.
class UdpReceiveBatch {
public:
    UdpReceiveBatch(std::size_t capacity, std::size_t buffer_len);
    ~UdpReceiveBatch();
    UdpReceiveBatch(const UdpReceiveBatch&) = delete;
    UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

    std::size_t capacity() const noexcept;
    // Datagram i of the last receive (i < the count it returned).
    std::span<const std::uint8_t> bytes(std::size_t i) const noexcept;
    const SocketAddress& from(std::size_t i) const noexcept;
    // The datagram did not fit into its buffer; its bytes are cut.
    bool truncated(std::size_t i) const noexcept;

    struct State;
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Reusable storage for one send batch of up to `capacity` datagrams (the bytes are not copied:
// they must stay alive until send_batch returns).
class UdpSendBatch {
public:
    explicit UdpSendBatch(std::size_t capacity);
    ~UdpSendBatch();
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;

    // False when the batch is full (send it first).
    bool add(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept;
    std::size_t size() const noexcept;
    void clear() noexcept;

    struct State;
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

class UdpSocket {
public:
    UdpSocket() = default;

    // Creates a socket for the family of `addr`: IPv6 only for IPv6, 2 MiB buffers (a refused
    // size is ignored), bound without address reuse, non-blocking. Errors are the OS's text.
    static Result<UdpSocket> open_bound(const SocketAddress& addr);

    // An IPv4 socket on 0.0.0.0:port that shares the port with other sockets that allow it
    // (address reuse) and may send broadcasts; non-blocking. For LAN discovery.
    static Result<UdpSocket> open_shared_v4(std::uint16_t port);

    bool is_open() const noexcept { return handle_.is_open(); }
    void close() noexcept { handle_.close(); }
    Result<SocketAddress> local_address() const;
    // The OS handle, for waiting on it (platform/socket_wait.h); the socket keeps owning it.
    NativeSocket native() const noexcept { return handle_.fd(); }

    // IPv4 multicast (sockets of open_shared_v4): whether this host's own sockets get a copy of
    // what it sends, the hop limit of sent datagrams, membership of `group` on the interface
    // with address `interface_v4` (joining again while already a member succeeds), and the
    // interface multicast datagrams leave by.
    Status set_multicast_loop(bool on) noexcept;
    Status set_multicast_ttl(int ttl) noexcept;
    Status join_multicast_group(const IpAddress& group, const IpAddress& interface_v4) noexcept;
    Status set_multicast_interface(const IpAddress& interface_v4) noexcept;

    // Receives up to min(max, batch.capacity()) waiting datagrams without blocking. `bytes` of the
    // result is the count received (status ok); when none was received the status says why.
    // Fewer than asked means the socket held no more at that moment.
    IoResult receive_batch(UdpReceiveBatch& batch, std::size_t max) noexcept;

    // Sends every datagram of the batch in order. A datagram the OS refuses is skipped (lost)
    // and the rest are still sent. Returns how many were accepted by the OS.
    std::size_t send_batch(UdpSendBatch& batch) noexcept;

    // One datagram (tests and tools).
    IoResult send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept;

    // Client side: from now on the socket talks to `peer` only (datagrams from elsewhere are not
    // received) and reports the peer's closed port: a receive or send after the ICMP
    // port-unreachable fails with a result for which port_unreachable() holds.
    Status connect_to(const SocketAddress& peer) noexcept;
    // One datagram to the connected peer.
    IoResult send(std::span<const std::uint8_t> bytes) noexcept;

    // Client side (tools and tests; the server's loop never waits on a socket): waits up to
    // `timeout_us` for one datagram. would_block when none came in time.
    IoResult receive_wait(std::span<std::uint8_t> into, SocketAddress& from, std::int64_t timeout_us) noexcept;

    // Client side (tools and tests that hold many sockets): waits up to `timeout_us` until at
    // least one of `sockets` has a datagram waiting. False on timeout or failure.
    static bool wait_any(std::span<const UdpSocket* const> sockets, std::int64_t timeout_us) noexcept;

private:
    explicit UdpSocket(SocketHandle h) noexcept : handle_(std::move(h)) {}
    SocketHandle handle_;
};

// Client side (tools and tests that hold many sockets of any kind): waits up to `timeout_us`
// until at least one of `sockets` (invalid handles are passed over; the first
// max_waited_sockets count) has input waiting: a datagram, stream bytes or the stream's end. A
// timeout of 0 or less only looks. False on timeout or failure.
inline constexpr std::size_t max_waited_sockets = 1024;
bool wait_any_readable(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept;

// Whether a result of a connected UDP socket says that the peer's port is closed.
bool port_unreachable(const IoResult& r) noexcept;

// ---- TCP ---------------------------------------------------------------------------------

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(SocketHandle h) noexcept : handle_(std::move(h)) {}

    // Blocking connect (tests and tools).
    static Result<TcpStream> connect(const SocketAddress& to);
    // The same from a chosen local address (port 0: any), e.g. another loopback address.
    static Result<TcpStream> connect_from(const SocketAddress& from, const SocketAddress& to);

    bool is_open() const noexcept { return handle_.is_open(); }
    void close() noexcept { handle_.close(); }
    // The OS handle, for waiting on it (wait_any_readable); the stream keeps owning it.
    NativeSocket native() const noexcept { return handle_.fd(); }

    Status set_nodelay(bool on) noexcept;
    Status set_nonblocking(bool on) noexcept;
    // SO_RCVTIMEO and SO_SNDTIMEO for blocking mode; a call that times out reports would_block.
    Status set_timeouts(std::int64_t receive_us, std::int64_t send_us) noexcept;

    // One receive into `into`; `closed` on end of stream.
    IoResult receive(std::span<std::uint8_t> into) noexcept;
    // One send (never raises SIGPIPE).
    IoResult send(std::span<const std::uint8_t> bytes) noexcept;
    // One scatter-gather send of up to 64 parts.
    IoResult send_vectored(std::span<const std::span<const std::uint8_t>> parts) noexcept;
    // Closes the write side (the peer sees end of stream).
    void shutdown_write() noexcept;

    Result<SocketAddress> local_address() const;

private:
    static Result<TcpStream> connect_handle(SocketHandle h, const SocketAddress& to);
    SocketHandle handle_;
    std::int64_t receive_timeout_us_ = 0;  // the last set_timeouts; 0 = wait for ever
};

struct AcceptedStream {
    TcpStream stream;
    SocketAddress peer;
};

class TcpListener {
public:
    TcpListener() = default;

    // Creates a socket for the family of `addr`: IPv6 only for IPv6, address reuse over
    // TIME_WAIT (Linux still refuses a second listener on the port), bound, listening with a
    // backlog of 128, non-blocking.
    static Result<TcpListener> open_bound(const SocketAddress& addr);

    bool is_open() const noexcept { return handle_.is_open(); }
    void close() noexcept { handle_.close(); }
    Result<SocketAddress> local_address() const;
    // The OS handle, for waiting on it (platform/socket_wait.h); the listener keeps owning it.
    NativeSocket native() const noexcept { return handle_.fd(); }

    // One accept; the new socket is blocking (callers pick its mode). `status` says why none.
    IoResult accept(AcceptedStream& out) noexcept;

private:
    explicit TcpListener(SocketHandle h) noexcept : handle_(std::move(h)) {}
    SocketHandle handle_;
};

}  // namespace mirantel::platform
