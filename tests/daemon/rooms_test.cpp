// Rooms through the real miranteld on loopback: clients of the client library form a room over
// UDP, over TLS and over both at once, admit members with signed commits -- one of them the
// largest commit the caps allow, in 33 fragments -- and remove one.
#include <deque>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "proto/room_client.h"
#include "proto/roster.h"
#include "tests/daemon/running_server.h"
#include "tests/server/tcp_tls_client.h"
#include "testkit/udp_client.h"

namespace mirantel::test {
namespace {

// Microseconds. UdpPeer hands it on as it is, TlsPeer divides by 1000 and waits 3000 ms. It bounds
// the wait for one packet, so a wait_for that keeps skipping packets can last longer.
constexpr std::int64_t wait_us = 3'000'000;

// One client over either transport, with its room identity and a reassembling inbox.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool connect() = 0;
    virtual void send_packet(std::span<const std::uint8_t> bytes) = 0;
    virtual std::optional<std::vector<std::uint8_t>> next_packet() = 0;
    virtual crypto::Key32 noise_key() const = 0;
    virtual ClientSession& session() = 0;

    // Needs a connect() that succeeded, because session() dereferences an optional session. A
    // message may seal into several packets, sent in order. A failed ASSERT leaves only this
    // function; the test itself goes on.
    void send(const ControlMessage& m) {
        auto packets = channel_.seal(session(), m);
        ASSERT_TRUE(packets);
        for (const auto& p : *packets) send_packet(p.span());
    }

    // The next control message of type M; other messages are skipped. Counts Control packets.
    template <class M>
    std::optional<M> wait_for() {
        std::array<std::uint8_t, mtu_cap> plain{};
        while (auto pkt = next_packet()) {
            // Sizes are unsigned: without this check a shorter packet would wrap the subtraction
            // below to a huge length.
            if (pkt->size() < transport_overhead) continue;
            const auto span = std::span(plain).first(pkt->size() - transport_overhead);
            const auto type = session().open(*pkt, span);
            if (!type || *type != OuterType::Control) continue;
            // Counts fragments as well as whole messages, whatever type they turn out to carry.
            ++control_packets;
            // A fragment that completes no message yields nothing here and the loop reads on: of a
            // commit in 33 packets, the first 32 end this way.
            auto m = channel_.open(span, 0);
            if (!m || !*m) continue;
            // A message of another type is dropped, not kept for later, so a test must wait for
            // messages in the order they arrive.
            if (auto* found = std::get_if<M>(&**m)) return *found;
        }
        return std::nullopt;
    }

    RosterEntry entry(std::uint16_t id, bool admin = false) const {
        return {id, signing_key, noise_key(), static_cast<std::uint8_t>(admin)};
    }

    // Must stay above signing_key: members are initialised in declaration order, and the public
    // key is computed from this seed.
    crypto::SecretKey sign_seed = random_key();
    crypto::Key32 signing_key = crypto::ed25519_public_key(sign_seed);
    // Runs on for the peer's whole life; a test takes the difference of two readings.
    std::size_t control_packets = 0;

private:
    ControlChannel channel_;
};

class UdpPeer : public Peer {
public:
    UdpPeer(const SocketAddress& server, const crypto::Key32& server_public) : client_(server, server_public) {}
    bool connect() override { return client_.handshake(); }
    void send_packet(std::span<const std::uint8_t> bytes) override { client_.send(bytes); }
    std::optional<std::vector<std::uint8_t>> next_packet() override { return client_.receive(wait_us); }
    crypto::Key32 noise_key() const override { return client_.static_public(); }
    ClientSession& session() override { return *client_.session(); }

private:
    UdpClient client_;
};

class TlsPeer : public Peer {
public:
    // static_ is declared before hs_, so the key exists when the handshake is built from it.
    TlsPeer(const SocketAddress& server, const crypto::Key32& server_public)
        : tls_(server), static_(random_key()), hs_(static_, server_public) {}
    bool connect() override {
        session_ = tcp_handshake(tls_, hs_);
        return session_.has_value();
    }
    void send_packet(std::span<const std::uint8_t> bytes) override { tls_.send_frame({bytes.begin(), bytes.end()}); }
    std::optional<std::vector<std::uint8_t>> next_packet() override {
        // One read can bring several frames. They queue here and are handed out one per call:
        // after three arrive together, the next two calls return without waiting.
        if (frames_.empty()) {
            tls_.wait_until(
                [&] {
                    for (auto& f : tls_.take_frames()) frames_.push_back(std::move(f));
                    return !frames_.empty();
                },
                static_cast<int>(wait_us / 1000));
        }
        if (frames_.empty()) return std::nullopt;
        auto f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }
    crypto::Key32 noise_key() const override { return crypto::x25519_public_key(static_); }
    ClientSession& session() override { return *session_; }

private:
    TlsClient tls_;
    crypto::SecretKey static_;
    ClientHandshake hs_;
    std::optional<ClientSession> session_;
    std::deque<std::vector<std::uint8_t>> frames_;
};

enum class Transports { udp, tls, mixed };

class RoomsOverTheWire : public RunningServer, public ::testing::WithParamInterface<Transports> {
protected:
    // Mixed picks by the number of peers already added: the first and third use UDP, the second
    // TLS. The returned reference stays valid as peers_ grows, since the vector moves only the
    // pointers.
    Peer& add_peer() {
        const bool tls = GetParam() == Transports::tls || (GetParam() == Transports::mixed && peers_.size() % 2 == 1);
        if (tls) peers_.push_back(std::make_unique<TlsPeer>(tcp_, server_public_));
        else peers_.push_back(std::make_unique<UdpPeer>(udp_, server_public_));
        EXPECT_TRUE(peers_.back()->connect());
        return *peers_.back();
    }

    JoinRequest join_of(Peer& p) {
        crypto::Key32 join_key{};
        join_key[0] = 1;
        return make_join_request(room_, 1, p.sign_seed, p.noise_key(), join_key);
    }

    // Each call links its commit to the one built before it through transcript_, so commits must
    // be built in the order they are sent, and none may be built and then left out.
    Commit commit(Peer& by, std::uint64_t epoch, std::vector<RosterEntry> roster, std::vector<crypto::Key32> revoked,
                  std::size_t blob) {
        CommitDraft d;
        d.room_id = room_;
        d.epoch = epoch;
        d.commit_dh_key = crypto::x25519_public_key(random_key());
        d.prev_transcript = transcript_;
        d.roster = std::move(roster);
        d.revoked = std::move(revoked);
        // The hash covers the same bytes that profile_blob gets below; change one and the other
        // must follow, or the membership signatures no longer match the commit. It reads d.roster
        // and d.revoked because the parameters have been moved from.
        const crypto::Digest32 rh = roster_hash(d.roster, d.revoked, std::vector<std::uint8_t>(blob, 0x44));
        // One signature per roster entry, in roster order, all made by the committer and not by
        // the members themselves.
        for (const auto& e : d.roster) d.member_sigs.push_back(sign_membership(e.roster_id, by.sign_seed, rh));
        d.profile_blob.assign(blob, 0x44);
        Commit c = make_commit(std::move(d), by.sign_seed);
        // Taken from the finished commit, ready to be the next one's prev_transcript.
        transcript_ = commit_transcript(c);
        return c;
    }

    // The same room in every run does not clash, as each test has its own server.
    RoomId room_ = [] {
        RoomId id;
        id.fill(0x5E);
        return id;
    }();
    crypto::Digest32 transcript_{};
    std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_P(RoomsOverTheWire, ThreeClientsFormARoomAdmitAndRemove) {
    Peer& a = add_peer();
    Peer& b = add_peer();
    Peer& c = add_peer();

    a.send(join_of(a));
    auto state = a.wait_for<RoomState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->member_count, 1);

    b.send(join_of(b));
    state = b.wait_for<RoomState>();
    ASSERT_TRUE(state);
    // Counts a and b itself, although no commit has admitted b yet.
    EXPECT_EQ(state->member_count, 2);
    auto forwarded = a.wait_for<JoinRequest>();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->signing_key, b.signing_key);

    std::vector<RosterEntry> roster = {a.entry(1, true), b.entry(2)};
    const Commit first = commit(a, 1, roster, {}, 48);
    a.send(first);
    // The committer gets its own commit back too. An empty optional is unequal to any commit, so a
    // timeout also fails the comparison.
    EXPECT_EQ(a.wait_for<Commit>(), first);
    EXPECT_EQ(b.wait_for<Commit>(), first);

    // c is admitted by the largest commit there can be: 128 entries, 256 revoked keys, 8 KiB.
    c.send(join_of(c));
    ASSERT_TRUE(c.wait_for<RoomState>());
    // a and c use separate connections, so nothing orders their packets. Seeing the forwarded
    // request shows that the server has handled c's join before a commits.
    ASSERT_TRUE(a.wait_for<JoinRequest>());
    roster.push_back(c.entry(3));
    // Fills the roster with 125 entries, ids 4 to 128, that have keys but no client behind them.
    for (std::uint16_t id = 4; id <= max_roster_entries; ++id) {
        roster.push_back({id, crypto::ed25519_public_key(random_key()), crypto::x25519_public_key(random_key()), 0});
    }
    std::vector<crypto::Key32> revoked(max_revoked_keys);
    // The index in the first four bytes makes the 256 keys distinct and ascending.
    for (std::size_t i = 0; i < revoked.size(); ++i) store_be32(revoked[i].data(), static_cast<std::uint32_t>(i));
    const Commit big = commit(a, 2, roster, revoked, max_profile_blob);
    ASSERT_EQ(encode_control(big)->size(), max_commit_len);
    a.send(big);
    for (Peer* p : {&a, &b, &c}) {
        // The counter already holds earlier traffic. The difference is exactly 33 only if no other
        // control message came ahead of the commit.
        const std::size_t before = p->control_packets;
        EXPECT_EQ(p->wait_for<Commit>(), big);
        EXPECT_EQ(p->control_packets - before, 33u);
    }

    // The admin removes c, which still hears of it; the others now reach only each other.
    roster.erase(roster.begin() + 2);
    // c is removed by its absence from the roster alone: the revoked keys are unchanged, and the
    // 127 entries left keep their ids, with a gap at 3.
    const Commit removal = commit(a, 3, roster, revoked, 48);
    a.send(removal);
    for (Peer* p : {&a, &b, &c}) EXPECT_EQ(p->wait_for<Commit>(), removal);

    ProfileUpdate hello;
    hello.room_id = room_;
    hello.payload = {1, 2, 3};
    // In the mixed run b is on TLS and a on UDP, so this update crosses transports.
    b.send(hello);
    EXPECT_EQ(a.wait_for<ProfileUpdate>(), hello);

    // c asks again and waits as a joiner of the room at its current epoch.
    c.send(join_of(c));
    state = c.wait_for<RoomState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->epoch, 3u);
    // a, b and the waiting c: the count follows connected clients, not the 127 roster entries.
    EXPECT_EQ(state->member_count, 3);
}

INSTANTIATE_TEST_SUITE_P(Transports, RoomsOverTheWire,
                         ::testing::Values(Transports::udp, Transports::tls, Transports::mixed),
                         [](const auto& info) {
                             // These become part of the test names, which must be unique and
                             // without spaces or punctuation.
                             switch (info.param) {
                             case Transports::udp: return "Udp";
                             case Transports::tls: return "Tls";
                             default: return "Mixed";
                             }
                         });

}  // namespace
}  // namespace mirantel::test
