// The discovery sockets: shared ports, broadcast and IPv4 multicast.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"
#include "platform/socket_addr.h"
#include "platform/socket_internal.h"

namespace mirantel::platform {
namespace {

// Copies the first four bytes without looking at the family, so callers must pass an IPv4 address.
in_addr to_in_addr(const IpAddress& ip) noexcept {
    in_addr a{};
    std::memcpy(&a, ip.bytes.data(), 4);
    return a;
}

}  // namespace

Result<UdpSocket> UdpSocket::open_shared_v4(std::uint16_t port) {
    const SocketAddress any{IpAddress::v4(0, 0, 0, 0), port};
    auto h = new_socket(any, SOCK_DGRAM);
    if (!h) return h.error();
    const int fd = h->fd();
    // Shared with other programs that also allow it (another mDNS responder, a second server).
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !s) return s.error();
    // Without this option Linux refuses a send to a broadcast address with EACCES.
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1); !s) return s.error();
    sockaddr_storage ss{};
    const socklen_t len = to_sockaddr(any, ss);
    // Address reuse is checked at bind time, so SO_REUSEADDR has to be set before this call. errno
    // is read at once, before another call can change it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return os_error(errno);
    if (auto s = set_nonblocking_fd(fd, true); !s) return s.error();
    return UdpSocket(std::move(*h));
}

Status UdpSocket::set_multicast_loop(bool on) noexcept {
    return set_int_option(handle_.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// A ttl of 1 keeps multicast on the local network; each router hop takes one off.
Status UdpSocket::set_multicast_ttl(int ttl) noexcept {
    return set_int_option(handle_.fd(), IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

Status UdpSocket::join_multicast_group(const IpAddress& group, const IpAddress& interface_v4) noexcept {
    ip_mreq m{};
    m.imr_multiaddr = to_in_addr(group);
    m.imr_interface = to_in_addr(interface_v4);
    // The kernel refuses a membership the socket already holds on that interface; for the caller
    // that is success, so a periodic join keeps the membership without tracking it.
    if (setsockopt(handle_.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
        return os_error(errno);
    }
    return Status::ok();
}

// Chooses where outgoing multicast leaves; it joins nothing, so a socket that also listens needs
// join_multicast_group as well.
Status UdpSocket::set_multicast_interface(const IpAddress& interface_v4) noexcept {
    const in_addr a = to_in_addr(interface_v4);
    if (setsockopt(handle_.fd(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return os_error(errno);
    return Status::ok();
}

}  // namespace mirantel::platform
