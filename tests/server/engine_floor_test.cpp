// Floor control through the engine: requests, releases, voice, ticks, leaves and replaced
// sessions at chosen instants, checked by every floor message each member receives, in order.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/server/room_fixture.h"

namespace mirantel::test {
namespace {

// Plays scripted floor-control scenes against an engine and compares, as text, what the clients
// receive. play() forms a fresh room, perform() turns each Move into packets or a tick, and
// heard() opens the output as each client in turn and renders it into one grouped string. Moves
// run in the listed order with times that do not go backwards. form_room() replaces the engine and
// the clients, so one play leaves nothing behind for the next. The last two tests use the same
// helpers but drive the engine directly.
constexpr std::int64_t t0 = 1000 * second;
// Times are in microseconds, so 1499 * ms + 999 is one microsecond short of the 1.5 s silence
// limit.
constexpr std::int64_t ms = 1000;

enum class Act { ask, ask_priority, release, leave, talk, tick, reconnect };

struct Move {
    std::int64_t at;     // after t0
    Act act;
    char who;            // member 'A', 'B', ...; unused for a tick
    // An empty string is a check too: no client may get a control message.
    std::string heard;   // see heard(); "*" leaves it unchecked
};

struct Play {
    const char* name;
    std::size_t members;
    std::vector<Move> moves;
};

class EngineFloor : public RoomFixture {
protected:
    RoomId room = room_named(0x71);
    RoomId other_room = room_named(0x72);

    // A fresh engine with one room of `n` members 'A', 'B', ... formed at t0 ('A' is its admin).
    void form_room(std::size_t n) {
        // The old clients hold sessions with the engine that make_engine() is about to replace, so
        // both have to go together.
        clients.clear();
        make_engine();
        for (std::size_t i = 0; i < n; ++i) add_client(t0);
        RoomClient& a = *clients[0];
        join(a, room, t0);
        std::vector<RosterEntry> roster{a.entry(1, true)};
        std::vector<RoomClient*> batch;   // at most 16 joiners wait at once
        for (std::size_t i = 1; i < n; ++i) {
            batch.push_back(clients[i].get());
            // Admits in groups of 15 and whatever is left at the end: 19 members mean 18 joiners,
            // let in as 15 and then 3.
            if (batch.size() == 15 || i + 1 == n) {
                admit(a, room, batch, roster, t0);
                batch.clear();
            }
        }
        ASSERT_EQ(engine->find_room(room)->members.size(), n);
    }

    RoomClient& member(char who) { return *clients.at(static_cast<std::size_t>(who - 'A')); }

    // Looks at the current session's cid, so a letter follows its client through a reconnect. An
    // old or foreign cid comes out as "?" and the number, which play() takes as a packet to a
    // session that is gone.
    std::string name(std::uint32_t cid) const {
        if (cid == 0) return "-";
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i]->cid() == cid) return std::string(1, static_cast<char>('A' + i));
        }
        return "?" + std::to_string(cid);
    }

    std::string render(const ControlMessage& message) const {
        // Indexed by the numeric value of end_reason, so the order of these words matters: 0 is
        // released, 3 is left.
        static const char* const reasons[] = {"released", "talk", "silent", "left"};
        return std::visit(
            [&](const auto& m) -> std::string {
                using M = std::decay_t<decltype(m)>;
                const std::string where = m.room_id == room ? "" : " elsewhere";
                if constexpr (std::is_same_v<M, FloorGranted>) {
                    return "granted " + name(m.holder_cid) + " #" + std::to_string(m.floor_seq) + " " +
                           std::to_string(m.max_talk_ms) + where;
                } else if constexpr (std::is_same_v<M, FloorDenied>) {
                    return "denied " + name(m.cid) + " #" + std::to_string(m.floor_seq) + where;
                } else if constexpr (std::is_same_v<M, FloorEnded>) {
                    return "ended #" + std::to_string(m.floor_seq) + " " +
                           reasons[static_cast<int>(m.end_reason)] + where;
                } else if constexpr (std::is_same_v<M, FloorQueued>) {
                    return "queued " + name(m.holder_cid) + " #" + std::to_string(m.floor_seq) + " " +
                           std::to_string(m.queue_position) + where;
                } else if constexpr (std::is_same_v<M, RoomState>) {
                    return "room " + std::to_string(m.member_count) + " " +
                           (m.holder_present ? name(m.holder_cid) + " #" + std::to_string(m.floor_seq) : "-") + where;
                } else {
                    // Rendered rather than dropped, so that an unexpected kind of control message
                    // breaks the comparison.
                    return "other";
                }
            },
            message);
    }

    // What every client got, grouped by identical sequences: "ABDE: ended #2 silent, granted B
    // #3 60000 / C: ...". Clients that got nothing are left out.
    std::string heard(const std::vector<OutgoingPacket>& out, std::int64_t now) {
        // Groups stand in the order of their first member, and letters rise within a group because
        // clients are visited in order. The expected strings have to be written the same way.
        std::vector<std::pair<std::string, std::string>> groups;   // letters, messages
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::string seq;
            for (const auto& m : inbox(*clients[i], out, now).messages) seq += (seq.empty() ? "" : ", ") + render(m);
            if (seq.empty()) continue;
            const auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.second == seq; });
            const char letter = static_cast<char>('A' + i);
            if (g == groups.end()) {
                groups.emplace_back(std::string(1, letter), seq);
            } else {
                g->first += letter;
            }
        }
        std::string s;
        for (const auto& [letters, seq] : groups) s += (s.empty() ? "" : " / ") + letters + ": " + seq;
        return s;
    }

    std::vector<OutgoingPacket> voice(RoomClient& c, std::int64_t now) {
        const std::uint8_t frame[20] = {0x0F};
        return send_transport(c.session, OuterType::Voice, frame, c.addr, now);
    }

    std::vector<OutgoingPacket> perform(const Move& m, std::int64_t prev, std::int64_t now) {
        std::vector<OutgoingPacket> out;
        // Has to come before member(), since a tick carries 0 as `who` and the lookup would throw.
        if (m.act == Act::tick) {
            engine->tick(now, out);
            return out;
        }
        RoomClient& c = member(m.who);
        switch (m.act) {
        case Act::ask: return control(c, FloorRequest{room, 0}, now);
        case Act::ask_priority: return control(c, FloorRequest{room, 1}, now);
        case Act::release: return control(c, FloorRelease{room}, now);
        case Act::leave: return control(c, LeaveRoom{room}, now);
        case Act::talk:
            // One voice packet a second from the previous move on, and one now.
            for (std::int64_t t = prev; t < now; t += second) {
                for (auto& p : voice(c, t)) out.push_back(std::move(p));
            }
            for (auto& p : voice(c, now)) out.push_back(std::move(p));
            return out;
        case Act::reconnect: {
            // connect() uses up the handshake response itself, so the move returns just what the
            // engine sends after the first sealed packet of the new session.
            c.session = connect(c.client, c.addr, now);   // the same client on a new session
            PacketBytes keepalive;
            EXPECT_TRUE(c.session.seal(OuterType::Keepalive, {}, keepalive));
            return send(c.addr, keepalive.span(), now);
        }
        // Handled above; listed so that the switch names every Act.
        case Act::tick: break;
        }
        return out;
    }

    void play(const Play& p) {
        SCOPED_TRACE(p.name);
        form_room(p.members);
        // Taken after the room is formed, so that the comparison at the end covers the moves
        // alone. A request that is denied or queued must not count as a rejected packet.
        const std::uint64_t rejected = engine->counters().rejected_packets;
        std::int64_t prev = t0;
        for (std::size_t i = 0; i < p.moves.size(); ++i) {
            const Move& m = p.moves[i];
            const std::int64_t now = t0 + m.at;
            const auto out = perform(m, prev, now);
            for (const auto& pkt : out) {
                // Checked apart from heard(), which asks the present clients alone and would not
                // show a packet for a replaced session.
                EXPECT_NE(name(pkt.cid.value_or(0))[0], '?') << "move " << i << ": to a session that is gone";
            }
            if (m.heard != "*") {
                EXPECT_EQ(heard(out, now), m.heard) << "move " << i;
            }
            prev = now;
        }
        EXPECT_EQ(engine->counters().rejected_packets, rejected);
    }
};

TEST_F(EngineFloor, GrantsAndPreemption) {
    // Grants and ends both take the next floor_seq: granted #1, ended #2, granted #3. A
    // pre-emption sends no end, so it goes straight from #1 to #2. In the last play A's priority
    // grant at 0 still blocks its next one at 29.999999 s, and that refusal carries #0, while an
    // ordinary request at the same instant passes.
    const std::vector<Play> plays = {
        {"idle floor: an ordinary request gets 60 s", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
        }},
        {"a priority request pre-empts an ordinary holder with 20 s; the former holder gets no FloorEnded", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {0, Act::ask, 'C', "B: queued A #1 1 / C: queued A #1 2"},
            {1 * second, Act::ask_priority, 'C', "ACDE: granted C #2 20000 / B: granted C #2 20000, queued C #2 1"},
        }},
        {"a priority request against a priority holder waits behind earlier priority entries", 5, {
            {0, Act::ask_priority, 'A', "ABCDE: granted A #1 20000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {0, Act::ask_priority, 'C', "B: queued A #1 2 / C: queued A #1 1"},
            {0, Act::ask_priority, 'D', "B: queued A #1 3 / C: queued A #1 1 / D: queued A #1 2"},
        }},
        {"two priority grants within 30 s: the second priority request is refused, an ordinary one is not", 5, {
            {0, Act::ask_priority, 'A', "ABCDE: granted A #1 20000"},
            {1 * second, Act::release, 'A', "ABCDE: ended #2 released"},
            {29 * second + 999'999, Act::ask_priority, 'A', "A: denied A #0"},
            {29 * second + 999'999, Act::ask, 'A', "ABCDE: granted A #3 60000"},
            {30 * second, Act::ask_priority, 'B', "ABCDE: granted B #4 20000"},
        }},
    };
    for (const Play& p : plays) play(p);
}

TEST_F(EngineFloor, TurnEnds) {
    // Silence counts from the grant until the holder first talks, so with no voice a turn granted
    // at 0 survives the tick at 1.499999 s and ends at 1.5 s. The talk moves keep this rule out of
    // the plays about talk time. Asking again does not extend a turn: after 10 s of 60 the holder
    // is told 50000 ms.
    const std::vector<Play> plays = {
        {"talk time used up: reason 1 at the tick, then 2 s of cool-down for ordinary requests", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {59 * second + 999'999, Act::talk, 'A', ""},
            {59 * second + 999'999, Act::tick, 0, ""},
            {60 * second, Act::tick, 0, "ABCDE: ended #2 talk"},
            {61 * second + 999'999, Act::ask, 'A', "A: denied A #0"},
            {62 * second, Act::ask, 'A', "ABCDE: granted A #3 60000"},
        }},
        {"1.5 s of silence: the next tick ends the turn with reason 2 and grants the first in line", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {0, Act::ask, 'C', "B: queued A #1 1 / C: queued A #1 2"},
            {1499 * ms + 999, Act::tick, 0, ""},
            {1500 * ms, Act::tick, 0,
             "ABDE: ended #2 silent, granted B #3 60000 / C: ended #2 silent, granted B #3 60000, queued B #3 1"},
        }},
        {"1.5 s of silence: a request ends the turn first", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {1500 * ms, Act::ask, 'C', "ABCDE: ended #2 silent, granted C #3 60000"},
        }},
        {"the holder asks again after 10 s while talking: same floor_seq, 50 s left", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {10 * second, Act::talk, 'A', ""},
            {10 * second, Act::ask, 'A', "ABCDE: granted A #1 50000"},
        }},
        {"the holder asks again after 10 s of silence: the silence rule ends the turn first", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {10 * second, Act::ask, 'A', "ABCDE: ended #2 silent, granted A #3 60000"},
        }},
        {"release by the holder: reason 0, the next in line gets the floor", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {1 * second, Act::release, 'A', "ABCDE: ended #2 released, granted B #3 60000"},
        }},
        {"a holder that leaves ends the turn with reason 3, before the new RoomState", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {0, Act::ask, 'C', "B: queued A #1 1 / C: queued A #1 2"},
            {1 * second, Act::leave, 'A',
             "BDE: ended #2 left, granted B #3 60000, room 4 B #3 / "
             "C: ended #2 left, granted B #3 60000, queued B #3 1, room 4 B #3"},
        }},
    };
    for (const Play& p : plays) play(p);
}

TEST_F(EngineFloor, Queue) {
    // The holder has priority, so R's priority request further down has to queue; against an
    // ordinary holder it would pre-empt and leave the queue limit untested.
    std::vector<Move> full = {{0, Act::ask_priority, 'A', "ABCDEFGHIJKLMNOPQRS: granted A #1 20000"}};
    // B to Q are the 16 entries that fill the queue. Their growing lists of positions are left
    // unchecked here, as the move by R shows all of them at once.
    for (char who = 'B'; who <= 'Q'; ++who) full.push_back({0, Act::ask, who, "*"});
    full.push_back({0, Act::ask, 'S', "S: denied A #1"});
    // R enters at position 1 and moves B to P back by one, from 1..15 to 2..16. Q would be the
    // 17th and is told it is denied. These refusals name the holder's #1, unlike the #0 of a
    // cool-down.
    full.push_back({0, Act::ask_priority, 'R',
                    "B: queued A #1 2 / C: queued A #1 3 / D: queued A #1 4 / E: queued A #1 5 / "
                    "F: queued A #1 6 / G: queued A #1 7 / H: queued A #1 8 / I: queued A #1 9 / "
                    "J: queued A #1 10 / K: queued A #1 11 / L: queued A #1 12 / M: queued A #1 13 / "
                    "N: queued A #1 14 / O: queued A #1 15 / P: queued A #1 16 / Q: denied A #1 / "
                    "R: queued A #1 1"});
    // One entry went in and one out, so the queue is still full for S.
    full.push_back({0, Act::ask, 'S', "S: denied A #1"});

    // In the last play B's entry dates from 0 and C's from 1 s. The tick at 15 s therefore drops B
    // alone and moves C from position 2 to 1. A talks throughout, or silence would end the turn
    // first.
    const std::vector<Play> plays = {
        {"16 waiting: a priority request pushes out the last ordinary entry, an ordinary one is refused", 19, full},
        {"an entry that runs out in the request's own timer pass is queued afresh, without a FloorDenied", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {15 * second, Act::talk, 'A', ""},
            {15 * second, Act::ask, 'B', "B: queued A #1 1"},
        }},
        {"entries wait 15 s at most: the tick tells the dropped and the rest", 5, {
            {0, Act::ask, 'A', "ABCDE: granted A #1 60000"},
            {0, Act::ask, 'B', "B: queued A #1 1"},
            {1 * second, Act::ask, 'C', "B: queued A #1 1 / C: queued A #1 2"},
            {14 * second + 999'999, Act::talk, 'A', ""},
            {14 * second + 999'999, Act::tick, 0, ""},
            {15 * second, Act::talk, 'A', ""},
            {15 * second, Act::tick, 0, "B: denied A #1 / C: queued A #1 1"},
        }},
    };
    for (const Play& p : plays) play(p);
}

TEST_F(EngineFloor, ReplacedSessionsKeepTheFloorTheirPlaceAndTheirCooldowns) {
    // At 2.4 s the grant is past the silence limit, but A's voice at 1 s on the new session is
    // only 1.4 s old, so the tick stays quiet. Of the 20000 ms, 17600 are left then. B is granted
    // at 3 s from the place it took before its reconnect. At 4 s A could pre-empt B's ordinary
    // turn, but its own priority grant at 0 still blocks it.
    play({"ghosts replaced", 5, {
        {0, Act::ask_priority, 'A', "ABCDE: granted A #1 20000"},
        {0, Act::ask, 'B', "B: queued A #1 1"},
        {1 * second, Act::reconnect, 'B', ""},
        {1 * second, Act::reconnect, 'A', ""},
        {1 * second, Act::talk, 'A', ""},
        {2400 * ms, Act::tick, 0, ""},   // the new session's voice counted: not silent
        {2400 * ms, Act::talk, 'A', ""},
        {2400 * ms, Act::ask, 'A', "ABCDE: granted A #1 17600"},
        {3 * second, Act::release, 'A', "ABCDE: ended #2 released, granted B #3 60000"},
        {4 * second, Act::ask_priority, 'A', "A: denied A #0"},
    }});
}

TEST_F(EngineFloor, StrangersAreCountedAndUnknownRoomsIgnored) {
    struct Row {
        const char* name;
        bool pending;        // the sender asked to join and waits for a commit
        bool known_room;
        bool release;
        std::uint64_t counted;
    };
    const std::vector<Row> rows = {
        {"request from a session in no room", false, true, false, 1},
        {"release from a session in no room", false, true, true, 1},
        {"request from a joiner still waiting", true, true, false, 1},
        {"release from a joiner still waiting", true, true, true, 1},
        {"request for a room that does not exist", false, false, false, 0},
        {"release for a room that does not exist", false, false, true, 0},
    };
    for (const Row& r : rows) {
        form_room(2);
        // A holds the floor by an ordinary request, which the stranger's priority request could
        // pre-empt if it were let through; the held_by() check relies on that.
        control(member('A'), FloorRequest{room, 0}, t0);
        RoomClient& stranger = add_client(t0);
        if (r.pending) join(stranger, room, t0);
        // Read after the join, so that the difference covers the one floor message below.
        const std::uint64_t before = engine->counters().rejected_packets;
        const RoomId target = r.known_room ? room : other_room;
        // One second after A's grant is still inside the 1.5 s silence limit, so A can only lose
        // the floor through the stranger's message.
        const auto out = r.release ? control(stranger, FloorRelease{target}, t0 + second)
                                   : control(stranger, FloorRequest{target, 1}, t0 + second);
        EXPECT_TRUE(out.empty()) << r.name;
        EXPECT_EQ(engine->counters().rejected_packets - before, r.counted) << r.name;
        EXPECT_TRUE(engine->find_room(room)->floor.held_by(member('A').cid())) << r.name;
    }
}

TEST_F(EngineFloor, EveryTickRunsTheTimersOfEveryRoom) {
    form_room(2);
    RoomClient& c = add_client(t0);
    join(c, other_room, t0);
    control(member('A'), FloorRequest{room, 0}, t0);
    // Granted 100 ms after the other room, so the silence limits fall at 1.5 s and 1.6 s. The
    // first tick must leave this room alone, at 1.4 s of silence, and the second must end its
    // turn.
    control(c, FloorRequest{other_room, 0}, t0 + 100 * ms);
    std::vector<OutgoingPacket> out;
    engine->tick(t0 + 1500 * ms, out);
    EXPECT_EQ(heard(out, t0), "AB: ended #2 silent");
    // tick() appends to `out`, so without this AB's message would be seen again.
    out.clear();
    engine->tick(t0 + 1600 * ms, out);
    EXPECT_EQ(heard(out, t0), "C: ended #2 silent elsewhere");
}

}  // namespace
}  // namespace mirantel::test
