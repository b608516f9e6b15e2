// Every way a received packet is refused: the counter it moves and the one event it raises.
#include "tests/server/engine_fixture.h"

#include <functional>

#include "proto/cookie.h"
#include "proto/noise.h"
#include "proto/transport.h"
#include "tests/support/vectors.h"

namespace mirantel::test {
namespace {

// Clock values passed to the engine count microseconds, so 10 * sec + i is i microseconds past the
// tenth second.
constexpr std::int64_t sec = 1'000'000;

// What check() compares after one packet. The defaults describe the common refusal: one packet
// counted, one debug event. A row that leaves code empty demands silence, and then msg, level and
// b are not looked at.
struct Expect {
    std::uint64_t rejected = 1;
    std::optional<diag::EventCode> code;   // none: no event at all
    std::string msg;
    LogLevel level = LogLevel::debug;
    std::uint64_t b = 0;
    // When this is false, check() does not compare the event's cid at all, so a test that cares
    // about the received cid has to assert it separately.
    bool cid_is_session = false;           // the event carries the session's cid (else 0 or the received one)
};

// Each test starts with one live session, opened from home at 1 s, and an empty event queue.
// Packets are then sent by hand, and a refusal must leave that session as it was.
class EngineRejectTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        client = std::make_unique<TestClient>(1, server_public);
        session = connect(*client, home, sec);
        (void)events();
    }

    // A transport packet sealed with the client's key but with any header.
    PacketBytes forge(OuterType type, std::uint8_t reserved, std::uint32_t cid, std::uint64_t counter,
                      std::size_t plain_len) {
        PacketBytes pkt;
        auto bytes = pkt.resize(plain_len + transport_overhead);
        std::fill(bytes.begin(), bytes.end(), 0);
        write_transport_header(bytes, {static_cast<std::uint8_t>(type), reserved, cid,
                                       static_cast<std::uint32_t>(counter)});
        const auto nonce = transport_nonce(counter);
        std::vector<std::uint8_t> plain(plain_len, 0x5A);
        // The ten header bytes are authenticated as associated data and the sealed payload starts
        // right after them. The header therefore has to be complete before sealing; changing it
        // later breaks the tag.
        EXPECT_TRUE(crypto::aead_seal(bytes.subspan(10), session.keys.send_key, nonce, bytes.first(10), plain));
        return pkt;
    }

    // A 159-byte init with a valid MAC1 whose Noise part carries the given keys: `ephemeral`
    // in the clear and `static_key` encrypted as a real initiator would.
    InitBytes init_with_keys(const crypto::Key32& ephemeral_public, const crypto::SecretKey* ephemeral_private,
                             const crypto::Key32& static_key) {
        InitBytes init{};
        init[0] = 1;
        std::copy(ephemeral_public.begin(), ephemeral_public.end(), init.begin() + init_ephemeral_off);
        // Without a private key the static field stays zero, which is enough when the ephemeral
        // key itself is the one to be refused. With one, the steps follow the Noise order: hash
        // the ephemeral key, mix in the shared secret, then encrypt the static key. Any other
        // order gives a hash or key the server would not reach, and the static key could not be
        // decrypted. The 48 bytes are the 32-byte key and its 16-byte tag.
        if (ephemeral_private != nullptr) {
            auto st = handshake_initial_state(server_public);
            st.mix_hash(ephemeral_public);
            auto es = crypto::x25519_shared(*ephemeral_private, server_public);
            EXPECT_TRUE(es);
            st.mix_key(es->span());
            EXPECT_TRUE(st.encrypt_and_hash(std::span(init).subspan(init_static_off, 48), static_key));
        }
        // Sealed last, because MAC1 covers the key fields written above.
        seal_mac1(init);
        return init;
    }

    // Recomputes MAC1 over everything in front of it. A test that alters an earlier byte calls
    // this again, so that the refusal comes from the altered field and not from a stale MAC1.
    void seal_mac1(InitBytes& init) {
        const Mac mac = compute_mac1(mac1_key(server_public), std::span(init).first(init_mac1_off));
        std::copy(mac.begin(), mac.end(), init.begin() + init_mac1_off);
    }

    // Sends one packet and expects no answer, the given change in rejected_packets, no completed
    // handshake and at most one event. Events left over from earlier steps would be counted here,
    // so callers drain the queue first. The counters are compared as differences, so checks can be
    // chained on one engine. A failed ASSERT leaves only this function, and the test goes on with
    // its next check.
    void check(const char* name, std::span<const std::uint8_t> packet, const Expect& expect,
               const SocketAddress& from, std::int64_t now) {
        SCOPED_TRACE(name);
        const auto before = engine->counters();
        const auto out = send(from, packet, now);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(engine->counters().rejected_packets - before.rejected_packets, expect.rejected);
        EXPECT_EQ(engine->counters().handshakes_completed, before.handshakes_completed);
        const auto ev = events();
        if (!expect.code) {
            EXPECT_TRUE(ev.empty());
            return;
        }
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].code, *expect.code);
        EXPECT_EQ(ev[0].msg, expect.msg);
        EXPECT_EQ(ev[0].level, expect.level);
        EXPECT_EQ(ev[0].dom, diag::Domain::net);
        EXPECT_EQ(ev[0].a, diag::addr_digest(logger, from.ip));
        EXPECT_EQ(ev[0].b, expect.b);
        if (expect.cid_is_session) {
            EXPECT_EQ(ev[0].cid, session.cid);
        }
    }

    // Steps one second per call so that the per-code event budget (2 per second) never runs dry.
    std::int64_t later() { return clock += sec; }

    const SocketAddress home = udp_addr(192, 0, 2, 1, 5000);
    std::int64_t clock = 2 * sec;
    std::unique_ptr<TestClient> client;
    ClientSession session;
};

TEST_F(EngineRejectTest, MalformedOuterPackets) {
    const std::uint32_t cid = session.cid;
    std::vector<std::uint8_t> header_only = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Flipping bits of the live cid guarantees a cid that differs from it, whatever value the
    // session was given.
    store_be32(header_only.data() + 2, cid ^ 0x55);

    auto known = [&](std::size_t len) {
        std::vector<std::uint8_t> p(len, 0);
        p[0] = 4;
        store_be32(p.data() + 2, cid);
        return p;
    };
    // The type is overwritten after sealing, so the tag no longer fits the header. Expecting
    // silence rather than aead_open therefore shows that an unknown type is refused before the tag
    // is tried.
    auto typed = [&](std::uint8_t type) {
        auto p = forge(OuterType::Keepalive, 0, cid, 0, 4);
        std::vector<std::uint8_t> v(p.begin(), p.end());
        v[0] = type;
        return v;
    };
    // For a known cid, a bad length, a set reserved byte and a failed tag all raise this same
    // event.
    const Expect aead{1, diag::EventCode::HS_AUTH_FAIL, "aead_open", LogLevel::debug, 0, true};
    const Expect silent{1, std::nullopt, "", LogLevel::debug, 0, false};

    struct Row {
        const char* name;
        std::vector<std::uint8_t> packet;
        Expect expect;
    };
    // The reserved byte is set before sealing, so the tag is valid and only the byte itself can
    // cause the refusal.
    const auto reserved = forge(OuterType::Keepalive, 1, cid, 0, 0);
    const std::vector<Row> rows = {
        {"empty packet is ignored", {}, {0, std::nullopt, "", LogLevel::debug, 0, false}},
        {"9 bytes", std::vector<std::uint8_t>(known(9)), silent},
        {"10 bytes unknown cid", header_only, {1, diag::EventCode::HS_AUTH_FAIL, "unknown_cid", LogLevel::debug, 0, false}},
        {"25 bytes known cid", known(25), aead},
        {"1281 bytes known cid", known(1281), aead},
        {"type 5", typed(5), silent},
        {"type 17", typed(17), silent},
        {"type 33", typed(33), silent},
        {"type 0", typed(0), silent},
        {"reserved byte set, tag valid", {reserved.begin(), reserved.end()}, aead},
        {"158-byte init", std::vector<std::uint8_t>(158, 1),
         {1, diag::EventCode::HS_AUTH_FAIL, "bad_init_len", LogLevel::debug, 158, false}},
        {"160-byte init", std::vector<std::uint8_t>(160, 1),
         {1, diag::EventCode::HS_AUTH_FAIL, "bad_init_len", LogLevel::debug, 160, false}},
    };
    // Twelve rows at one second each run from 3 s to 14 s.
    for (const auto& row : rows) check(row.name, row.packet, row.expect, home, later());

    // The unknown-cid event names the received cid.
    send(home, header_only, later());
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].cid, cid ^ 0x55);
}

TEST_F(EngineRejectTest, ReplayedAndOldCounters) {
    const Expect aead{1, diag::EventCode::HS_AUTH_FAIL, "aead_open", LogLevel::debug, 0, true};
    // Counter 1000 accepted, then the window edge.
    const auto p1000 = forge(OuterType::Keepalive, 0, session.cid, 1000, 0);
    // An accepted keepalive is answered with one packet, which is how this test tells acceptance
    // from refusal.
    ASSERT_EQ(send(home, p1000.span(), 2 * sec).size(), 1u);
    (void)events();

    check("same counter again", p1000.span(), aead, home, 3 * sec);
    // With 1000 as the highest counter, 872 is 128 behind and refused although it was never used.
    // 873 is 127 behind and still accepted once, so the window spans the 128 counters from 873 to
    // 1000.
    check("counter 872 too old", forge(OuterType::Keepalive, 0, session.cid, 872, 0).span(), aead, home, 3 * sec);
    const auto p873 = forge(OuterType::Keepalive, 0, session.cid, 873, 0);
    EXPECT_EQ(send(home, p873.span(), 3 * sec).size(), 1u);
    check("873 replayed", p873.span(), aead, home, 3 * sec);

    // A flipped ciphertext bit fails and leaves the counter usable.
    auto good = forge(OuterType::Keepalive, 0, session.cid, 1001, 3);
    PacketBytes bad(good.span());
    // Resizing to the same length is used to get a writable view of the copy. With a 10-byte
    // header and 3 bytes of plaintext, index 12 is the last ciphertext byte.
    bad.resize(good.size())[12] ^= 0x01;
    check("flipped bit", bad.span(), aead, home, 3 * sec);
    // The untouched packet with counter 1001 must still pass: a counter may be marked as used only
    // after its tag has verified, or a forged packet could block the real one.
    EXPECT_EQ(send(home, good.span(), 3 * sec).size(), 1u);
}

TEST_F(EngineRejectTest, BadHandshakeInits) {
    const Expect noise{1, diag::EventCode::HS_AUTH_FAIL, "noise_reject", LogLevel::debug, 0, false};
    const auto other = udp_addr(198, 51, 100, 20, 4000);

    TestClient fresh(2, server_public);
    auto padded = fresh.init();
    // Byte 158 is the last of the 159 and lies beyond what MAC1 covers, so no resealing is needed.
    padded[158] = 1;
    check("padding byte 158", padded, noise, other, later());

    auto reserved = fresh.init();
    reserved[1] = 1;
    seal_mac1(reserved);
    check("reserved byte", reserved, noise, other, later());

    auto wrong_mac = fresh.init();
    // Deliberately not resealed: here MAC1 itself is the broken field.
    wrong_mac[init_mac1_off + 3] ^= 0x80;
    check("wrong MAC1", wrong_mac, noise, other, later());

    auto tag = fresh.init();
    tag[init_payload_off + 2] ^= 0x01;
    seal_mac1(tag);
    check("payload tag", tag, noise, other, later());

    // Refused public keys, as the ephemeral key and as the encrypted static key.
    const std::vector<std::pair<const char*, std::string>> bad_keys = {
        {"zero", std::string(64, '0')},
        {"one", "01" + std::string(62, '0')},
        {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"order 8 (a)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
        {"order 8 (b)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
        {"top bit set", "0900000000000000000000000000000000000000000000000000000000000080"},
        {"above p", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    };
    const crypto::SecretKey eph = key_of(4242);
    const crypto::Key32 eph_pub = crypto::x25519_public_key(eph);
    // Nine keys in two roles give 18 refusals after the four above, 22 in all. That is more than
    // the burst of 16 events per code, so each check needs its own second to see its event.
    for (const auto& [name, h] : bad_keys) {
        crypto::Key32 k{};
        const auto bytes = unhex(h);
        std::copy(bytes.begin(), bytes.end(), k.begin());
        check((std::string("ephemeral ") + name).c_str(), init_with_keys(k, nullptr, {}), noise, other, later());
        // The ephemeral pair is valid here, so the server can derive the shared secret and decrypt
        // the bad static key.
        check((std::string("static ") + name).c_str(), init_with_keys(eph_pub, &eph, k), noise, other, later());
    }
    EXPECT_EQ(engine->session_count(), 1u);
}

TEST_F(EngineRejectTest, TimestampReplayAndFloor) {
    const Expect replay{1, diag::EventCode::HS_REPLAY_DROP, "ts_replay", LogLevel::warn, 0, false};
    TestClient again(7, server_public);
    const auto other = udp_addr(198, 51, 100, 20, 4000);

    // The timestamp is set before each init so that the value sent is known exactly.
    again.timestamp = 50;
    connect(again, other, 10 * sec);
    (void)events();
    again.timestamp = 50;
    // Accepted at 10 s, tried again at 609 s: 599 s apart, so still refused.
    check("same timestamp within 600 s", again.init(), replay, other, 10 * sec + 599 * sec);
    again.timestamp = 49;
    check("older timestamp", again.init(), replay, other, 11 * sec);
    again.timestamp = 50;
    // At 611 s the pair is accepted, only 2 s after the refusal at 609 s. The window runs from the
    // accepted handshake, and a refused attempt does not extend it.
    const auto out = send(other, again.init(), 10 * sec + 601 * sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), response_len) << "the same pair 601 s apart succeeds";
}

TEST_F(EngineRejectTest, TimestampBelowFloor) {
    options.timestamp_floor = 1000;
    // The engine is rebuilt so that the new floor applies; the session from SetUp belonged to the
    // engine this replaces.
    make_engine();
    TestClient c(8, server_public);
    c.timestamp = 999;
    check("below floor", c.init(), {1, diag::EventCode::HS_REPLAY_DROP, "ts_floor", LogLevel::warn, 0, false},
          home, sec);
    // The floor is inclusive: 999 is refused, 1000 is accepted.
    c.timestamp = 1000;
    const auto out = send(home, c.init(), sec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), response_len);
}

TEST_F(EngineRejectTest, FloodYieldsBoundedEvents) {
    std::vector<std::uint8_t> unknown = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    store_be32(unknown.data() + 2, session.cid + 1);
    // The 100 packets arrive within 100 microseconds, too short a time for the event budget to
    // refill by a whole token.
    for (int i = 0; i < 100; ++i) send(home, unknown, 10 * sec + i);
    EXPECT_EQ(events().size(), 16u) << "a burst of 16 per code";
    EXPECT_EQ(engine->counters().rejected_packets, 100u) << "every packet is still counted";

    send(home, unknown, 11 * sec);   // half a second refills one token
    const auto ev = events();
    // The summary of what was held back comes first, then the new event. It names the suppressed
    // code in a and the number in b: 100 packets less 16 reported leaves 84.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, diag::EventCode::LOG_SUPPRESSED);
    EXPECT_EQ(ev[0].a, static_cast<std::uint64_t>(diag::EventCode::HS_AUTH_FAIL));
    EXPECT_EQ(ev[0].b, 84u);
    EXPECT_EQ(ev[1].msg, "unknown_cid");
}

TEST_F(EngineRejectTest, RandomPacketsAreAllCountedAndChangeNothing) {
    // Types the engine knows and some it does not, lengths around every boundary, and half of
    // the transport packets aimed at the live session's cid.
    const std::vector<std::uint8_t> types = {1, 2, 3, 4, 16, 18, 32, 0, 5, 255};
    // Zero is left out because an empty packet is ignored without being counted, which would break
    // the comparison with sent. It also means p[0] exists for every packet.
    const std::vector<std::size_t> lengths = {1, 9, 10, 25, 26, 27, 100, 158, 159, 160, 1280, 1281, 1400};
    // The fixed seed lets a failure be reproduced with the same build. It must not be zero, since
    // shifts and XORs would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const auto before = engine->counters();
    const Session& live = *engine->find_session(session.cid);
    // Copies are taken because live refers to the engine's own session, which would show any
    // change on both sides of the comparison.
    const SocketAddress peer_before = live.peer;
    const std::int64_t last_rx_before = live.last_rx;
    const auto seen_before = live.keys.rx.seen();
    std::uint64_t sent = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> p(lengths[next() % lengths.size()]);
        for (auto& b : p) b = static_cast<std::uint8_t>(next());
        p[0] = types[next() % types.size()];
        // Ten bytes are needed for a whole header. Clearing the reserved byte lets packets of a
        // known transport type get past that check, so their random tags are put to the test.
        if (p.size() >= 10 && (next() & 1)) {
            p[1] = 0;
            store_be32(p.data() + 2, session.cid);
        }
        SocketAddress from = udp_addr(203, 0, 113, static_cast<std::uint8_t>(next()), static_cast<std::uint16_t>(next()));
        EXPECT_TRUE(send(from, p, 5 * sec + i).empty());
        ++sent;
    }
    EXPECT_EQ(engine->counters().rejected_packets - before.rejected_packets, sent);
    EXPECT_EQ(engine->counters().handshakes_completed, before.handshakes_completed);
    EXPECT_EQ(engine->session_count(), 1u);
    const Session* after = engine->find_session(session.cid);
    // Packets that fail authentication must not redirect the session to their sender, refresh
    // last_rx or mark counters as seen. Otherwise a stranger who knows the cid could divert the
    // session or keep it alive.
    EXPECT_EQ(after->peer, peer_before);
    EXPECT_EQ(after->last_rx, last_rx_before);
    EXPECT_EQ(after->keys.rx.seen(), seen_before);
    (void)events();

    // The real client is unaffected.
    EXPECT_EQ(send_transport(session, OuterType::Keepalive, {}, home, 6 * sec).size(), 1u);
}

}  // namespace
}  // namespace mirantel::test
