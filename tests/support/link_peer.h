// tests/support/link_peer.h -- a client's side of one coded voice link, built from the engine's
// coding records: a sender that turns frames into Voice payloads and a receiver that turns the
// server's Voice payloads back into frames. For tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linkcoding/rlc.h"
#include "tests/support/link_configs.h"

namespace mirantel::test {

using Bytes = std::vector<std::uint8_t>;

class LinkPeer {
public:
    explicit LinkPeer(std::uint16_t symbol_size = 112) {
        RlcSenderConfig sc = engine_sender_config();
        sc.symbol_size = symbol_size;
        sc.flags = 0;             // no retransmission and a fixed ratio: tests see every packet
        sc.repair_ratio = 0;      // at once, and only source packets
        ok_ = rlc_sender_create(&sc, &sender_) == RLC_OK;
        RlcReceiverConfig rc = engine_receiver_config();
        rc.symbol_size = symbol_size;
        ok_ = ok_ && rlc_receiver_create(&rc, &receiver_) == RLC_OK;
    }
    ~LinkPeer() {
        rlc_receiver_destroy(receiver_);
        rlc_sender_destroy(sender_);
    }
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    bool ok() const { return ok_; }
    void* sender() const { return sender_; }
    void* receiver() const { return receiver_; }

    // The Voice payloads that carry one frame.
    std::vector<Bytes> encode(std::span<const std::uint8_t> frame, std::uint64_t now) {
        (void)rlc_sender_send_adu(sender_, frame.data(), static_cast<std::uint32_t>(frame.size()), now + 240'000, now);
        return drain();
    }

    std::vector<Bytes> drain() {
        std::vector<Bytes> packets;
        Bytes buf(2048);
        std::uint32_t len = 0;
        while (rlc_sender_poll_packet(sender_, buf.data(), static_cast<std::uint32_t>(buf.size()), &len) == RLC_OK) {
            packets.emplace_back(buf.begin(), buf.begin() + len);
        }
        return packets;
    }

    // Feeds one Voice payload from the server; returns the frames it completed.
    std::vector<Bytes> decode(std::span<const std::uint8_t> payload, std::uint64_t now) {
        std::vector<Bytes> frames;
        if (rlc_receiver_input(receiver_, payload.data(), static_cast<std::uint32_t>(payload.size()), now) < 0) {
            return frames;
        }
        Bytes buf(65536);
        RlcAduInfo info{};
        info.struct_size = sizeof info;
        while (rlc_receiver_poll_adu(receiver_, &info, buf.data(), static_cast<std::uint32_t>(buf.size())) == RLC_OK) {
            frames.emplace_back(buf.begin(), buf.begin() + info.length);
        }
        return frames;
    }

    // The receiver's feedback, if due.
    std::optional<Bytes> feedback(std::uint64_t now) {
        Bytes buf(2048);
        std::uint32_t len = 0;
        if (rlc_receiver_poll_feedback(receiver_, now, buf.data(), static_cast<std::uint32_t>(buf.size()), &len) !=
            RLC_OK) {
            return std::nullopt;
        }
        buf.resize(len);
        return buf;
    }

private:
    void* sender_ = nullptr;
    void* receiver_ = nullptr;
    bool ok_ = false;
};

}  // namespace mirantel::test
