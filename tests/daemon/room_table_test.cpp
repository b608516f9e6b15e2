// Filling the room table of the real server from many loopback addresses: each address may have
// created 8 rooms and no more, so an honest client from another address still creates its room
// while a few addresses flood; once many addresses together have filled the table, new rooms
// are refused, but a JoinRequest for a room that exists is still answered, also from an address
// that has used up its own share. (The server listens on 127.0.0.1 alone, so the sources are
// IPv4 addresses, each counted whole; an IPv6 /64 counts as one of them.)
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/running_server.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {
namespace {

constexpr std::size_t rooms_per_address = 8;   // the server's default share of one address
constexpr std::size_t table_size = 2000;       // the server's default room table
constexpr std::size_t capped_addresses = 4;    // first phase: a few addresses try 9 rooms each
// Enough addresses to fill the table with 8 rooms each, and some to spare.
constexpr std::size_t max_addresses = table_size / rooms_per_address + 4;

RoomId room_number(std::uint32_t n) {
    RoomId id{};
    id.fill(0xA5);
    store_be32(id.data(), n);
    return id;
}

class RoomTable : public RunningServer {
protected:
    void SetUp() override {
        server_deadline_ = std::chrono::milliseconds(180'000);
        RunningServer::SetUp();
        hub_ = std::make_unique<PeerHub>(udp_, server_public_);
    }

    VoicePeer* peer_on(PeerSocket& wire) {
        VoicePeer* p = hub_->add_peer(wire);
        EXPECT_NE(p, nullptr) << "handshake";
        return p;
    }

    // Sends a JoinRequest and then a keepalive, and waits for the keepalive's answer: the server
    // handles one address's packets in order, so the RoomState came before it if the join was
    // taken. The RoomState, or nothing when the join was refused.
    std::optional<RoomState> join(VoicePeer& p, const RoomId& room) {
        p.clear_inbox();
        const std::size_t answers = p.keepalives;
        p.send(p.join_request(room));
        p.seal_and_send(OuterType::Keepalive, {});
        EXPECT_TRUE(hub_->pump_until([&] { return p.keepalives > answers; })) << "no keepalive answer";
        return p.take_message<RoomState>();
    }

    std::unique_ptr<PeerHub> hub_;
};

TEST_F(RoomTable, RoomsPerAddressAreCappedAndJoiningAnExistingRoomIsNeverRefused) {
    VoicePeer* owner = peer_on(hub_->add_socket(IpAddress::v4(127, 0, 0, 1)));
    ASSERT_NE(owner, nullptr);
    const RoomId honest_room = room_number(0);
    ASSERT_TRUE(join(*owner, honest_room));

    std::uint32_t next_room = 1;
    std::size_t created = 1;   // the honest room
    // A few addresses flood: each creates its 8 rooms, and its ninth is refused.
    std::vector<VoicePeer*> ninth;
    for (std::size_t a = 0; a < capped_addresses; ++a) {
        PeerSocket& wire = hub_->add_socket(IpAddress::v4(127, 0, 4, static_cast<std::uint8_t>(a + 1)));
        for (std::size_t i = 0; i < rooms_per_address; ++i) {
            VoicePeer* p = peer_on(wire);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(join(*p, room_number(next_room++))) << "address " << a << " room " << i;
            ++created;
        }
        VoicePeer* p = peer_on(wire);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(join(*p, room_number(next_room++))) << "address " << a << " created a ninth room";
        ninth.push_back(p);
    }
    // An honest client from another address still creates its room.
    VoicePeer* other = peer_on(hub_->add_socket(IpAddress::v4(127, 0, 0, 2)));
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(join(*other, room_number(next_room++))) << "an honest room was refused";
    ++created;

    // Many addresses fill the table, 8 rooms each, until a new room is refused.
    std::optional<std::size_t> refused_at;
    for (std::size_t a = capped_addresses; a < max_addresses && !refused_at; ++a) {
        PeerSocket& wire = hub_->add_socket(
            IpAddress::v4(127, 0, static_cast<std::uint8_t>(5 + a / 250), static_cast<std::uint8_t>(a % 250 + 1)));
        for (std::size_t i = 0; i < rooms_per_address && !refused_at; ++i) {
            VoicePeer* p = peer_on(wire);
            ASSERT_NE(p, nullptr);
            if (join(*p, room_number(next_room++))) {
                ++created;
            } else {
                refused_at = created;
            }
        }
        child_->pump(0);
    }
    std::printf("%zu rooms created from %u requests before the table refused one\n", created, next_room);
    ASSERT_TRUE(refused_at) << "the table never filled";
    EXPECT_EQ(*refused_at, table_size);

    // The table is full: a new room is refused, also to a fresh address ...
    VoicePeer* joiner = peer_on(hub_->add_socket(IpAddress::v4(127, 0, 0, 3)));
    ASSERT_NE(joiner, nullptr);
    EXPECT_FALSE(join(*joiner, room_number(next_room++)));
    // ... but joining a room that exists is answered, and the request reaches its committer,
    // from a fresh address and from one that has used up its share of new rooms.
    owner->clear_inbox();
    const auto state = join(*joiner, honest_room);
    ASSERT_TRUE(state) << "a join of an existing room was refused because the table is full";
    EXPECT_EQ(state->member_count, 2u);
    const auto forwarded = hub_->wait_for<JoinRequest>(*owner);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->signing_key, joiner->signing_key);
    const auto capped = join(*ninth.front(), honest_room);
    ASSERT_TRUE(capped) << "an address at its share of rooms could not join an existing room";
    EXPECT_EQ(capped->member_count, 2u);   // the owner and itself: a joiner that waits is not a member
    RecordProperty("rooms_created", static_cast<int>(created));
}

}  // namespace
}  // namespace mirantel::test
