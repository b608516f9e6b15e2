// A flood of HandshakeInits with the right MAC1 that fail inside Noise, thousands a second from
// a few loopback addresses, against the real server: once the server is under load, an honest
// client's fresh init (no MAC2) is answered with a CookieReply, never a HandshakeResponse, and
// the same client then completes its handshake with the cookie within a second, mid-flood; and
// a room that talks throughout hears its frames in time.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/daemon/running_server.h"
#include "testkit/forged_init.h"
#include "testkit/udp_client.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {
namespace {

constexpr std::int64_t ms = 1000;
constexpr std::size_t flood_sources = 4;             // 127.0.0.4 .. 127.0.0.7
constexpr std::int64_t flood_per_second = 5000;      // five times the server's handshake rate
constexpr std::int64_t flood_duration_us = 1500 * ms;
constexpr std::size_t honest_clients = 3;
constexpr std::int64_t honest_spacing_us = 250 * ms;
constexpr std::int64_t honest_limit_us = 1000 * ms;

constexpr std::int64_t frame_deadline_us = 240 * ms;   // what the relay gives each frame

// A room of three that talks through the flood: one frame every 20 ms, the listeners' links
// ticked every 2 ms; counts the frames heard and those heard within 240 ms.
class TalkingRoom {
public:
    TalkingRoom(const SocketAddress& server, const crypto::Key32& server_public) : hub_(server, server_public) {}

    bool form() {
        for (std::uint8_t i = 1; i <= 3; ++i) {
            VoicePeer* p = hub_.add_peer(hub_.add_socket(IpAddress::v4(127, 0, 0, i)));
            if (!p) return false;
            peers_.push_back(p);
        }
        RoomId room;
        room.fill(0x4D);
        book_ = std::make_unique<RoomBook>(room, *peers_[0]);
        return form_room(hub_, *book_, *peers_[0], {peers_[1], peers_[2]}) && take_floor(hub_, *book_, *peers_[0]);
    }

    // One step: speak and tick when due, wait up to `wait_us` for datagrams, collect frames.
    void step(std::int64_t now, bool speaking, std::int64_t wait_us) {
        if (speaking && (next_frame_ == 0 || now >= next_frame_)) {
            std::array<std::uint8_t, 60> f{};
            store_be32(f.data(), static_cast<std::uint32_t>(spoken_at_.size()));
            (void)peers_[0]->link().send_frame(f, static_cast<std::uint64_t>(now));
            peers_[0]->flush(static_cast<std::uint64_t>(now));
            spoken_at_.push_back(now);
            next_frame_ = (next_frame_ == 0 ? now : next_frame_) + 20 * ms;
        }
        if (now >= next_tick_) {
            for (VoicePeer* p : peers_) {
                p->link().tick(static_cast<std::uint64_t>(now));
                p->flush(static_cast<std::uint64_t>(now));
            }
            next_tick_ = now + 2 * ms;
        }
        hub_.pump(wait_us);
        const std::int64_t arrived = platform::monotonic_us();
        VoiceFrame frame;
        for (std::size_t i = 1; i < peers_.size(); ++i) {
            while (peers_[i]->link().next_frame(frame)) {
                const std::uint32_t n = frame.bytes.size() == 60 ? load_be32(frame.bytes.data()) : ~0u;
                if (n >= spoken_at_.size()) continue;
                ++heard;
                in_time += arrived - spoken_at_[n] <= frame_deadline_us;
            }
        }
    }

    std::size_t expected() const { return spoken_at_.size() * (peers_.size() - 1); }
    std::size_t heard = 0, in_time = 0;

private:
    PeerHub hub_;
    std::vector<VoicePeer*> peers_;
    std::unique_ptr<RoomBook> book_;
    std::vector<std::int64_t> spoken_at_;
    std::int64_t next_frame_ = 0, next_tick_ = 0;
};

std::int64_t now_us() { return platform::monotonic_us(); }

// One honest client's handshake, stepped by the flood loop: init without MAC2, then the init
// with the cookie it was given.
struct Honest {
    enum class Step { idle, first_init, cookie_init, done, failed };

    std::unique_ptr<UdpClient> client;
    Step step = Step::idle;
    std::int64_t started = 0;
    std::int64_t took_us = 0;
    std::uint8_t first_answer = 0;   // outer type of the answer to the init without MAC2

    void begin(std::int64_t now) {
        auto init = client->client_handshake().make_init(1);
        if (!init) {
            step = Step::failed;
            return;
        }
        started = now;
        client->send(*init);
        step = Step::first_init;
    }

    // Reads an answer if one is waiting.
    void poll(std::int64_t now) {
        if (step != Step::first_init && step != Step::cookie_init) return;
        if (now - started > 3 * honest_limit_us) {
            step = Step::failed;
            return;
        }
        auto reply = client->receive(0);
        if (!reply || reply->empty()) return;
        if (step == Step::first_init) {
            first_answer = (*reply)[0];
            if (first_answer != static_cast<std::uint8_t>(OuterType::CookieReply) ||
                !client->client_handshake().accept_cookie_reply(*reply)) {
                step = Step::failed;
                return;
            }
            auto init = client->client_handshake().make_init(2);
            if (!init) {
                step = Step::failed;
                return;
            }
            client->send(*init);
            step = Step::cookie_init;
            return;
        }
        auto session = client->client_handshake().read_response(*reply);
        if (!session) {
            step = Step::failed;
            return;
        }
        client->session() = *session;
        took_us = now - started;
        step = Step::done;
    }
};

TEST_F(RunningServer, HonestClientsGetInWithACookieDuringAHandshakeFlood) {
    TalkingRoom room(udp_, server_public_);
    ASSERT_TRUE(room.form());
    const std::vector<InitBytes> inits = forged_inits(server_public_, 64);
    ASSERT_EQ(inits.size(), 64u);
    std::vector<platform::UdpSocket> flooders;
    for (std::uint8_t i = 0; i < flood_sources; ++i) {
        auto s = platform::UdpSocket::open_bound(SocketAddress{IpAddress::v4(127, 0, 0, 4 + i), 0});
        ASSERT_TRUE(s);
        flooders.push_back(std::move(*s));
    }
    std::vector<Honest> honest(honest_clients);
    for (std::size_t i = 0; i < honest.size(); ++i) {
        honest[i].client = std::make_unique<UdpClient>(
            udp_, server_public_, IpAddress::v4(127, 0, 1, static_cast<std::uint8_t>(10 + i)));
    }

    platform::UdpSendBatch batch(64);
    platform::UdpReceiveBatch replies(64, 256);
    std::size_t sent = 0, cookie_replies = 0, other_replies = 0;
    std::int64_t under_load_at = 0, next_honest = 0;
    const std::int64_t start = now_us();
    const std::int64_t flood_end = start + flood_duration_us;
    const auto honest_busy = [&] {
        return std::any_of(honest.begin(), honest.end(), [](const Honest& h) {
            return h.step == Honest::Step::idle || h.step == Honest::Step::first_init ||
                   h.step == Honest::Step::cookie_init;
        });
    };
    // The flood runs its full time; the honest clients start one by one once the flood's own
    // inits come back as CookieReplies (the server is under load) and finish while it lasts,
    // or the loop gives up a few seconds later.
    for (std::int64_t now = start; now < flood_end || (honest_busy() && now < flood_end + 4000 * ms);
         now = now_us()) {
        if (now < flood_end) {
            const auto due = static_cast<std::size_t>((now - start) * flood_per_second / 1'000'000);
            while (sent < due) {
                batch.clear();
                platform::UdpSocket& from = flooders[(sent / 64) % flooders.size()];
                for (std::size_t k = 0; k < 64 && sent < due; ++k, ++sent) (void)batch.add(inits[sent % inits.size()], udp_);
                (void)from.send_batch(batch);
            }
        }
        for (auto& s : flooders) {
            for (;;) {
                const auto r = s.receive_batch(replies, replies.capacity());
                if (r.status != platform::IoStatus::ok || r.bytes == 0) break;
                for (std::size_t i = 0; i < r.bytes; ++i) {
                    const auto d = replies.bytes(i);
                    const bool cookie = !d.empty() && d[0] == static_cast<std::uint8_t>(OuterType::CookieReply);
                    (cookie ? cookie_replies : other_replies) += 1;
                }
            }
        }
        if (cookie_replies > 0 && under_load_at == 0) under_load_at = next_honest = now;
        for (Honest& h : honest) {
            if (h.step == Honest::Step::idle && under_load_at != 0 && now >= next_honest && now < flood_end) {
                h.begin(now);
                next_honest = now + honest_spacing_us;
                break;
            }
        }
        for (Honest& h : honest) h.poll(now);
        room.step(now, now < flood_end, ms);
    }
    // The last frames' way through.
    for (std::int64_t now = now_us(), until = now + 500 * ms; room.heard < room.expected() && now < until;
         now = now_us()) {
        room.step(now, false, ms);
    }
    const double flood_s = static_cast<double>(std::min(now_us(), flood_end) - start) / 1e6;
    std::printf("flood: %zu forged inits in %.2f s from %zu addresses, %zu CookieReplies back, %zu other answers; "
                "under load after %.0f ms\n",
                sent, flood_s, flood_sources, cookie_replies, other_replies,
                static_cast<double>(under_load_at - start) / 1e3);
    std::printf("room: %zu of %zu frames heard, %zu within 240 ms\n", room.heard, room.expected(), room.in_time);
    ASSERT_NE(under_load_at, 0) << "the flood never put the server under load";
    EXPECT_GE(static_cast<double>(room.in_time), 0.99 * static_cast<double>(room.expected()))
        << "the room's voice suffered from the flood";
    EXPECT_EQ(other_replies, 0u) << "a forged init got something other than a CookieReply";
    for (std::size_t i = 0; i < honest.size(); ++i) {
        const Honest& h = honest[i];
        SCOPED_TRACE(i);
        std::printf("honest client %zu: first answer type %u, handshake with the cookie round %.1f ms\n", i,
                    unsigned{h.first_answer}, static_cast<double>(h.took_us) / 1e3);
        EXPECT_EQ(h.first_answer, static_cast<std::uint8_t>(OuterType::CookieReply))
            << "an init without MAC2 under load must get a CookieReply";
        ASSERT_EQ(h.step, Honest::Step::done);
        EXPECT_LT(h.took_us, honest_limit_us);
        EXPECT_LT(h.started, flood_end) << "the handshake began during the flood";
        EXPECT_TRUE(h.client->keepalive_round_trip()) << "the session carries packets";
        RecordProperty("honest" + std::to_string(i) + "_handshake_us", static_cast<int>(h.took_us));
    }
}

}  // namespace
}  // namespace mirantel::test
