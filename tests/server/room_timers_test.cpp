// The room table's timers against a full walk: over many rooms and random floor events (requests,
// releases, voice, joiners waiting, members leaving and rooms emptied and formed again) the
// earliest floor deadline is the earliest of every room's, a tick changes exactly the floors a
// tick of every room would change, in the same way, and after a sweep no room holds a waiting
// joiner or committer record as old as their lifetime; a room deleted while its deadline waited
// is never named again; a silent holder's turn ends at its time while other rooms talk.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/rooms.h"
#include "server/session_table.h"
#include "testkit/keys.h"

namespace mirantel {
namespace {

constexpr std::int64_t sec = 1'000'000;
constexpr std::size_t room_size = 3;

struct Person {
    std::uint32_t cid = 0;
    crypto::SecretKey sign_seed;
    crypto::Key32 signing_key{};
    crypto::Key32 noise_key{};
};

class RoomTimers : public ::testing::Test {
protected:
    // `rooms` rooms of room_size people each; nobody is in a room yet.
    void make_people(std::size_t rooms) {
        for (std::size_t r = 0; r < rooms; ++r) {
            RoomId id{};
            id[0] = static_cast<std::uint8_t>(r + 1);
            ids.push_back(id);
            for (std::size_t k = 0; k < room_size; ++k) {
                const auto n = static_cast<std::uint32_t>(people.size());
                Person& p = people.emplace_back();
                p.cid = n + 1;
                p.sign_seed = test::key_of(0x10000 + n);
                p.signing_key = crypto::ed25519_public_key(p.sign_seed);
                p.noise_key = crypto::x25519_public_key(test::key_of(0x20000 + n));
                Session s;
                s.cid = p.cid;
                s.static_key = p.noise_key;
                s.peer = {IpAddress::v4(10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)), 4000};
                sessions.insert(std::move(s));
            }
        }
    }

    Person& person(std::size_t room, std::size_t k) { return people[room * room_size + k]; }
    Session& session(const Person& p) { return *sessions.find(p.cid); }

    // The room's first person founds it and commits everyone of it who is not a member; with
    // `admit` false the others are left waiting.
    void form(std::size_t r, std::int64_t now, bool admit = true) {
        crypto::Key32 join_key{};
        join_key[0] = 0x55;
        // Heard from just now, as the engine marks every authentic packet: nobody is a silent
        // committer that a join would drop.
        for (std::size_t k = 0; k < room_size; ++k) session(person(r, k)).last_rx = now;
        for (std::size_t k = 0; k < room_size; ++k) {
            Person& p = person(r, k);
            const Room* room = rooms.find(ids[r]);
            if (room != nullptr && room->members.contains(p.cid)) continue;
            const JoinRequest j = make_join_request(ids[r], 0, p.sign_seed, p.noise_key, join_key);
            ASSERT_EQ(rooms.join(session(p), j, now, sessions, random, mail).kind, Outcome::Kind::accepted);
        }
        if (!admit) return;
        const Room* room = rooms.find(ids[r]);
        ASSERT_NE(room, nullptr);
        CommitDraft d;
        d.room_id = ids[r];
        d.epoch = room->epoch + 1;
        d.commit_dh_key = crypto::x25519_public_key(test::key_of(0x30000));
        d.prev_transcript = room->transcript.value_or(crypto::Digest32{});
        for (std::size_t k = 0; k < room_size; ++k) {
            const Person& p = person(r, k);
            d.roster.push_back({static_cast<std::uint16_t>(k + 1), p.signing_key, p.noise_key,
                                static_cast<std::uint8_t>(k == 0 ? 1 : 0)});
            d.member_sigs.push_back({static_cast<std::uint16_t>(k + 1), {}, {}});
        }
        d.profile_blob.assign(48, 0x0B);
        const Commit commit = make_commit(std::move(d), person(r, 0).sign_seed);
        ASSERT_EQ(rooms.commit(session(person(r, 0)), commit, now, sessions, mail).kind, Outcome::Kind::accepted);
        ASSERT_EQ(rooms.find(ids[r])->members.size(), room_size);
    }

    void request(const Person& p, std::size_t r, bool priority, std::int64_t now) {
        (void)rooms.request_floor(session(p), FloorRequest{ids[r], static_cast<std::uint8_t>(priority)}, now, mail);
    }

    // What the engine does with a voice packet of `p`, as far as the floor goes.
    void voice(const Person& p, std::size_t r, std::int64_t now) {
        Room* room = rooms.find(ids[r]);
        (void)accept_voice(room->floor, p.cid, now);
        rooms.floor_moved(*room);
    }

    // The earliest deadline of every room standing, walked.
    std::optional<std::int64_t> walked_deadline() const {
        std::optional<std::int64_t> earliest;
        for (const RoomId& id : ids) {
            const Room* room = rooms.find(id);
            const auto at = room ? floor_next_deadline(room->floor) : std::nullopt;
            if (at) earliest = std::min(earliest.value_or(*at), *at);
        }
        return earliest;
    }

    // A tick of the table against a tick of a copy of every room's floor.
    void tick_and_compare(std::int64_t now) {
        std::map<RoomId, FloorState> copies;
        for (const RoomId& id : ids) {
            if (const Room* room = rooms.find(id)) copies.emplace(id, room->floor);
        }
        std::map<RoomId, FloorOutcome> want;
        for (auto& [id, floor] : copies) {
            FloorOutcome o = floor_tick(floor, now);
            if (!o.empty()) want.emplace(id, std::move(o));
        }
        const auto got = rooms.tick_floors(now);
        ASSERT_EQ(got.size(), want.size()) << "at " << now;
        for (const auto& [id, o] : got) {
            ASSERT_TRUE(want.contains(id)) << "a room whose floor was not due, at " << now;
            const FloorOutcome& w = want.at(id);
            EXPECT_EQ(o.dropped, w.dropped);
            EXPECT_EQ(o.end, w.end);
            EXPECT_EQ(o.grant, w.grant);
            EXPECT_EQ(o.queue_changed, w.queue_changed);
        }
        for (const auto& [id, floor] : copies) {
            const FloorState& real = rooms.find(id)->floor;
            EXPECT_EQ(real.state, floor.state);
            EXPECT_EQ(real.holder_cid, floor.holder_cid);
            EXPECT_EQ(real.holder_floor_seq, floor.holder_floor_seq);
            EXPECT_EQ(real.next_seq, floor.next_seq);
            EXPECT_EQ(real.queue.size(), floor.queue.size());
        }
    }

    // The sweep at `now`, then what it must have left: nothing as old as its lifetime.
    void sweep_and_check(std::int64_t now) {
        rooms.sweep(now, sessions);
        rooms.forward_held(now, sessions, mail);
        for (const RoomId& id : ids) {
            const Room* room = rooms.find(id);
            if (room == nullptr) continue;
            for (const auto& [cid, join] : room->pending_joins) {
                EXPECT_LT(elapsed_us(now, join.first_request_at), pending_join_lifetime_us) << "joiner " << cid;
            }
            for (const auto& [cid, attempt] : room->committer_attempts) {
                EXPECT_LT(elapsed_us(now, attempt.last_request_at), committer_record_lifetime_us) << "record " << cid;
            }
        }
    }

    SessionTable sessions{1, 7, 9};
    Rooms rooms{RoomTableLimits{}, 11};
    RandomSource random = [](std::span<std::uint8_t> bytes) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x42});
        return true;
    };
    Outbox mail;
    std::deque<Person> people;
    std::vector<RoomId> ids;
};

TEST_F(RoomTimers, TimersAgreeWithAFullWalkAfterRandomEvents) {
    constexpr std::size_t room_count = 24;
    make_people(room_count);
    std::int64_t now = 100 * sec;
    for (std::size_t r = 0; r < room_count; ++r) form(r, now);
    std::mt19937 rng(5);
    std::size_t ended = 0;
    for (int step = 0; step < 6000; ++step) {
        const std::size_t r = rng() % room_count;
        const Room* room = rooms.find(ids[r]);
        const Person& p = person(r, rng() % room_size);
        const bool member = room != nullptr && room->members.contains(p.cid);
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
            if (member) request(p, r, rng() % 4 == 0, now);
            break;
        case 3:
            if (member) (void)rooms.release_floor(session(p), FloorRelease{ids[r]}, now, mail);
            break;
        case 4:
        case 5:
            if (room != nullptr) voice(room->floor.held() && rng() % 4 != 0 ? person(r, 0) : p, r, now);
            if (room != nullptr && room->floor.held()) {
                const std::uint32_t holder = room->floor.holder_cid;
                for (std::size_t k = 0; k < room_size; ++k) {
                    if (person(r, k).cid == holder) voice(person(r, k), r, now);
                }
            }
            break;
        case 6:
            // A member leaves; now and then the whole room goes, deadline and all, and forms again.
            if (rng() % 3 == 0 && room != nullptr) {
                for (std::size_t k = 0; k < room_size; ++k) {
                    rooms.leave(person(r, k).cid, ids[r], EndReason::left, now, sessions, mail);
                }
                ASSERT_EQ(rooms.find(ids[r]), nullptr);
                ++ended;
            } else if (member && p.cid != person(r, 0).cid) {
                rooms.leave(p.cid, ids[r], EndReason::left, now, sessions, mail);
            }
            break;
        case 7:
            if (room == nullptr || room->members.contains(person(r, 0).cid)) form(r, now, rng() % 2 == 0);
            break;
        default:
            now += static_cast<std::int64_t>(rng() % (3 * sec));
            tick_and_compare(now);
            if (rng() % 2 == 0) sweep_and_check(now);
            break;
        }
        ASSERT_EQ(rooms.next_floor_deadline(), walked_deadline()) << "step " << step;
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(ended, 10u);
}

// A room deleted with its deadline pending: later ticks and the next deadline know only the
// room made afresh under the same id.
TEST_F(RoomTimers, RoomDeletedWhileItsDeadlineWaitsIsNeverNamedAgain) {
    make_people(2);
    const std::int64_t t0 = 100 * sec;
    form(0, t0);
    form(1, t0);
    request(person(0, 0), 0, false, t0);
    request(person(0, 1), 0, false, t0);   // queued behind the holder
    request(person(1, 0), 1, false, t0 + sec);
    ASSERT_EQ(rooms.next_floor_deadline(), t0 + silence_limit_us);
    for (std::size_t k = 0; k < room_size; ++k) {
        rooms.leave(person(0, k).cid, ids[0], EndReason::left, t0, sessions, mail);
    }
    ASSERT_EQ(rooms.find(ids[0]), nullptr);
    EXPECT_EQ(rooms.next_floor_deadline(), t0 + sec + silence_limit_us);
    form(0, t0 + 2 * sec);   // the same id again, its floor idle
    const auto changes = rooms.tick_floors(t0 + 10 * sec);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, ids[1]);
    EXPECT_EQ(rooms.next_floor_deadline(), std::nullopt);
}

// One holder falls silent while the other rooms' holders talk every 20 ms and the table ticks
// every 2 ms: its turn ends at the tick 1.5 s after its last voice, not a tick before, and the
// talking rooms keep theirs.
TEST_F(RoomTimers, SilentHolderLosesTheFloorAtItsTimeWhileOtherRoomsTalk) {
    constexpr std::size_t room_count = 8;
    make_people(room_count);
    const std::int64_t t0 = 100 * sec;
    for (std::size_t r = 0; r < room_count; ++r) {
        form(r, t0);
        request(person(r, 0), r, false, t0);
    }
    constexpr std::int64_t last_voice = t0 + 300'000;
    voice(person(0, 0), 0, last_voice);
    std::optional<std::int64_t> ended_at;
    for (std::int64_t now = t0; now <= t0 + 3 * sec; now += 2'000) {
        if (now % 20'000 == 0) {
            for (std::size_t r = 1; r < room_count; ++r) voice(person(r, 0), r, now);
        }
        if (now >= last_voice && now < last_voice + silence_limit_us) {
            EXPECT_EQ(rooms.next_floor_deadline(), last_voice + silence_limit_us) << "at " << now;
        }
        for (const auto& [id, outcome] : rooms.tick_floors(now)) {
            ASSERT_EQ(id, ids[0]) << "a talking room lost its floor at " << now;
            ASSERT_TRUE(outcome.end);
            EXPECT_EQ(outcome.end->kind, FloorEndKind::silent);
            ASSERT_FALSE(ended_at);
            ended_at = now;
        }
    }
    EXPECT_EQ(ended_at, last_voice + silence_limit_us);
    for (std::size_t r = 1; r < room_count; ++r) EXPECT_TRUE(rooms.find(ids[r])->floor.held());
}

}  // namespace
}  // namespace mirantel
