// client/connection.h -- one session with a paired server: the Noise handshake over UDP (with a
// cookie round when the server asks) or inside the TLS fallback, then sealed transport packets
// both ways. One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/identity.h"
#include "client/pairing_link.h"
#include "platform/result.h"
#include "platform/socket.h"
#include "proto/client.h"

namespace mirantel::client {

// How long a handshake is tried (a new init every second without an answer, sooner after a
// refused port: HandshakeSchedule).
inline constexpr std::int64_t handshake_budget_us = 4'000'000;

struct Received {
    OuterType type = OuterType::Keepalive;
    std::vector<std::uint8_t> plaintext;
};

class Connection {
public:
    // Opens the path to the server, a UDP socket or a TLS stream, from `source_ip` when given.
    static platform::Result<std::unique_ptr<Connection>> open(const PairedServer& server, bool tls,
                                                              const std::optional<IpAddress>& source_ip = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs the handshake with the client's static key. Error: a one-line reason ("server did not
    // answer", "server refused the handshake" ...).
    platform::Status handshake(const crypto::SecretKey& static_private);

    // Seals and sends one transport packet; false when it could not be sealed or sent.
    bool send(OuterType type, std::span<const std::uint8_t> plaintext);
    // Sends a packet the caller sealed with session() already.
    bool send_sealed(std::span<const std::uint8_t> packet) { return send_raw(packet); }
    // The next authentic transport packet within `timeout_us`; nullopt on time-out (or a failed
    // stream: see broken()). Forged, replayed or foreign packets are skipped.
    std::optional<Received> receive(std::int64_t timeout_us);
    bool broken() const noexcept;

    // The server's port was reported closed since the last call (UDP only).
    bool take_refused() noexcept { return std::exchange(refused_, false); }
    // Sends a new HandshakeInit beside the running session, to learn whether the server still
    // answers handshakes; its answer makes take_probe_answer() true once. The session stays.
    bool send_probe_handshake();
    bool take_probe_answer() noexcept { return std::exchange(probe_answered_, false); }

    ClientSession& session() { return *session_; }
    bool via_tls() const noexcept;
    // The socket of either path, for waiting on many connections at once
    // (platform::wait_any_readable) once receive(0) has taken everything that arrived.
    platform::NativeSocket wait_handle() const noexcept;
    std::uint64_t packets_rejected() const noexcept { return rejected_; }

    // Drops every datagram whose counter byte is picked by `loss` (a test and bench hook that
    // simulates a lossy network on this client's outgoing and incoming packets).
    struct LossModel {
        virtual ~LossModel() = default;
        virtual bool drop() = 0;
    };
    void set_loss(LossModel* loss) noexcept { loss_ = loss; }

    struct Path;

private:
    explicit Connection(std::unique_ptr<Path> path) noexcept;
    bool send_raw(std::span<const std::uint8_t> bytes);
    std::optional<std::vector<std::uint8_t>> receive_raw(std::int64_t timeout_us);

    std::unique_ptr<Path> path_;
    // Whether `packet` answered the probe handshake (then it is used up).
    bool take_probe_response(std::span<const std::uint8_t> packet);

    std::optional<ClientSession> session_;
    crypto::SecretKey static_private_;   // for probe handshakes, once the session is made
    std::unique_ptr<ClientHandshake> probe_;
    bool probe_answered_ = false;
    bool refused_ = false;
    std::uint64_t rejected_ = 0;
    LossModel* loss_ = nullptr;
};

}  // namespace mirantel::client
