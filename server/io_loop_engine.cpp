/*
 * Passes the I/O thread's calls on to a shared Engine with their arguments unchanged; outgoing
 * packets land directly in the caller's `out`. The adapter never takes lock() itself, so holding
 * it stays the caller's job.
 */
#include "server/io_loop_engine.h"

#include "server/engine.h"

namespace mirantel {
namespace {

class EngineAdapter final : public IoEngine {
public:
    explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    PacketVerdict handle_packet(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                std::int64_t now, std::vector<OutgoingPacket>& out) override {
        return engine_->handle_packet(from, via_tcp, bytes, now, out);
    }
    void tick(std::int64_t now, std::vector<OutgoingPacket>& out) override { engine_->tick(now, out); }
    std::int64_t next_expiry(std::int64_t now) const override { return engine_->next_expiry(now); }
    void close_session(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) override {
        engine_->close_session(cid, now, out);
    }
    void close_tcp_peer(const SocketAddress& peer, std::int64_t now, std::vector<OutgoingPacket>& out) override {
        engine_->close_tcp_peer(peer, now, out);
    }
    std::vector<std::uint32_t> take_closed_cids() override { return engine_->take_closed_cids(); }
    std::size_t session_count() const override { return engine_->session_count(); }

private:
    // Shared ownership: the engine lives at least as long as this adapter, whoever else lets go of
    // it.
    std::shared_ptr<Engine> engine_;
};

}  // namespace

// `engine` must not be null: the adapter dereferences it on every call without a check.
std::shared_ptr<IoEngine> wrap_engine(std::shared_ptr<Engine> engine) {
    return std::make_shared<EngineAdapter>(std::move(engine));
}

}  // namespace mirantel
