// Rooms: the cost of a Commit with 128 roster entries, and the memory reassembly holds.
//   - Commit/engine: 33 sealed fragments of a 128-entry commit (256 revoked keys, 8 KiB blob)
//     through handle_packet -- open, reassemble, decode, every rule, the keys, apply, and the
//     commit sealed back to the room's two members; the signing of each new commit is paused;
//   - Commit/rules: check_commit alone on a decoded 128-entry commit (Room in memory), and on
//     the largest such commit replayed once the room accepted it (stale_replay);
//   - Commit/keys: the signature and key share of it (Ed25519 verify, 128 Ed25519 point checks,
//     129 X25519 checks), and the 128 point checks alone;
//   - Reassembly/worst: four messages of 36 fragments held one fragment short of completion;
//     reports the bytes held.
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/client.h"
#include "proto/control.h"
#include "proto/fragment.h"
#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/commit_rules.h"
#include "server/engine.h"
#include "server/room.h"
#include "testkit/keys.h"

namespace mirantel {
namespace {

using test::key_of;

// The keys depend only on n, so Member(1) built in a benchmark holds the same keys as roster entry
// 1 and can sign for it. The two secret keys must stay declared ahead of the public ones: members
// are initialised in declaration order, and signing and noise are computed from seed and
// static_key.
struct Member {
    crypto::SecretKey seed;
    crypto::SecretKey static_key;
    crypto::Key32 signing;
    crypto::Key32 noise;
    explicit Member(std::uint32_t n)
        : seed(key_of(0x10000 + n)), static_key(key_of(0x20000 + n)), signing(crypto::ed25519_public_key(seed)),
          noise(crypto::x25519_public_key(static_key)) {}
};

// Roster ids run from 1 to n in ascending order, each paired with the keys of the Member of that
// number. n must stay below 65535, because the 16-bit counter would wrap before the loop condition
// could fail.
std::vector<RosterEntry> roster_of(std::size_t n) {
    std::vector<RosterEntry> roster;
    for (std::uint16_t i = 1; i <= n; ++i) {
        const Member m(i);
        // The last field is 1 for entry 1 alone, the member whose seed signs every commit here,
        // and 0 for the others.
        roster.push_back({i, m.signing, m.noise, static_cast<std::uint8_t>(i == 1)});
    }
    return roster;
}

// The roster is always filled to max_roster_entries; only the revoked list and the blob vary in
// size. For a chain of commits, prev has to be the transcript of the commit before this one.
CommitDraft draft_of(const RoomId& room, std::uint64_t epoch, const crypto::Digest32& prev, std::size_t revoked,
                     std::size_t blob) {
    CommitDraft d;
    d.room_id = room;
    d.epoch = epoch;
    d.commit_dh_key = crypto::x25519_public_key(key_of(0x30000));
    d.prev_transcript = prev;
    d.roster = roster_of(max_roster_entries);
    for (std::size_t i = 0; i < revoked; ++i) {
        crypto::Key32 k{};
        // Writing the index into the first four bytes makes every revoked key distinct and keeps
        // the list in ascending byte order: i = 258 gives 00 00 01 02, then zeros.
        store_be32(k.data(), static_cast<std::uint32_t>(i));
        d.revoked.push_back(k);
    }
    for (const auto& e : d.roster) d.member_sigs.push_back({e.roster_id, {}, {}});
    d.profile_blob.assign(blob, 0x42);
    return d;
}

// A connected client of the engine.
struct Client {
    ClientHandshake hs;
    ClientSession session;
    SocketAddress addr;
};

// Two clients handshake and join the room, then each round feeds one full-size commit from the
// first client to the engine. Only the handle_packet calls and trivial bookkeeping are timed;
// building, signing and sealing the commit on the client side happen while the timer is paused.
void BM_CommitThroughEngine(benchmark::State& state) {
    (void)crypto::crypto_init();
    ServerOptions options;
    auto created = Engine::create(options, test::identity_of(0xABCDEF), nullptr);
    if (!created) return state.SkipWithError("engine");
    Engine& engine = **created;
    std::vector<OutgoingPacket> out;
    const std::int64_t t0 = 1'000'000'000;

    const Member a(1), b(2);
    auto connect = [&](const Member& m, std::uint8_t host) {
        Client c{ClientHandshake(m.static_key, test::identity_of(0xABCDEF).x25519_public()), {}, {}};
        c.addr.ip = IpAddress::v4(10, 0, 0, host);
        c.addr.port = 4000;
        // Clearing first makes out.at(0) the reply to this client's init rather than a packet left
        // from an earlier call.
        out.clear();
        (void)engine.handle_packet(c.addr, false, *c.hs.make_init(1, key_of(0x40000 + host)), t0, out);
        c.session = *c.hs.read_response(out.at(0).bytes.span());
        return c;
    };
    Client ca = connect(a, 1), cb = connect(b, 2);
    ControlChannel cha, chb;
    RoomId room{};
    room.fill(7);
    // Failures are dropped silently here; a join that did not work shows up only in the epoch
    // check after the loop.
    auto send = [&](Client& c, ControlChannel& ch, const ControlMessage& m, std::int64_t now) {
        out.clear();
        const auto packets = ch.seal(c.session, m);
        if (!packets) return;
        for (const auto& p : packets.value()) (void)engine.handle_packet(c.addr, false, p.span(), now, out);
    };
    crypto::Key32 join_key{};
    send(ca, cha, make_join_request(room, 1, a.seed, a.noise, join_key), t0);
    send(cb, chb, make_join_request(room, 1, b.seed, b.noise, join_key), t0);

    crypto::Digest32 transcript{};
    std::uint64_t epoch = 1;
    std::int64_t now = t0;
    std::size_t fragments = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each commit links to the previous one: round 1 uses epoch 1 and the all-zero transcript,
        // round 2 uses epoch 2 and the transcript of round 1. Rounds therefore cannot be reordered
        // or repeated.
        const Commit c = make_commit(draft_of(room, epoch, transcript, max_revoked_keys, max_profile_blob), a.seed);
        transcript = commit_transcript(c);
        const auto sealed = cha.seal(ca.session, c);
        if (!sealed) return state.SkipWithError("seal");
        const std::vector<PacketBytes>& packets = sealed.value();
        fragments = packets.size();
        // Emptied every round so that packets_out reports the last commit alone, not a running
        // total.
        out.clear();
        now += 1000;
        state.ResumeTiming();
        for (const auto& p : packets) (void)engine.handle_packet(ca.addr, false, p.span(), now, out);
        benchmark::DoNotOptimize(out.data());
        ++epoch;
    }
    // epoch is already one past the last commit sent: after 3 rounds it is 4 and the room must
    // stand at 3. This is what proves the timed work was acceptance, since the loop ignores the
    // engine's results.
    if (engine.find_room(room) == nullptr || engine.find_room(room)->epoch != epoch - 1) {
        state.SkipWithError("commit not accepted");
    }
    state.counters["fragments_in"] = static_cast<double>(fragments);
    state.counters["packets_out"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CommitThroughEngine)->Name("Commit/engine/128")->Unit(benchmark::kMicrosecond);

// A room at epoch 4 and a commit for epoch 5 that names the room's own transcript, so the commit
// is the valid next step.
struct RulesSetup {
    Room room;
    Commit commit;
    RulesSetup() {
        (void)crypto::crypto_init();
        room.room_id.fill(7);
        room.epoch = 4;
        room.transcript = crypto::Digest32{};
        room.roster = roster_of(max_roster_entries);
        const Member a(1);
        // The key 10 must match the second argument the benchmarks pass to check_commit, which
        // ties the sender to the signer of the commit.
        room.members[10] = a.signing;
        commit = make_commit(draft_of(room.room_id, 5, *room.transcript, 0, min_profile_blob), a.seed);
    }
};

// apply_commit is never called, so the room stays at epoch 4 and the same commit is acceptable in
// every iteration.
void BM_CheckCommit(benchmark::State& state) {
    RulesSetup s;
    for (auto _ : state) {
        const CommitCheck check = check_commit(&s.room, 10, s.commit, 1'000'000'000);
        if (check.verdict != CommitVerdict::accept) return state.SkipWithError("rejected");
        benchmark::DoNotOptimize(check.roster_hash);
    }
}
BENCHMARK(BM_CheckCommit)->Name("Commit/rules/128")->Unit(benchmark::kMicrosecond);

// The same commit again once the room has accepted it, at its largest (256 revoked keys, 8 KiB
// blob): a replay, decided by its epoch without the key checks.
void BM_CheckStaleReplay(benchmark::State& state) {
    RulesSetup s;
    s.commit = make_commit(draft_of(s.room.room_id, 5, *s.room.transcript, max_revoked_keys, max_profile_blob),
                           Member(1).seed);
    // The commit has to be accepted and applied once before timing. That moves the room to epoch
    // 5, and the same epoch 5 commit then yields epoch_conflict; any other verdict would mean a
    // different path was being timed.
    const CommitCheck first = check_commit(&s.room, 10, s.commit, 1'000'000'000);
    if (first.verdict != CommitVerdict::accept) return state.SkipWithError("rejected");
    (void)s.room.apply_commit(10, s.commit, first.roster_hash, 1'000'000'000);
    for (auto _ : state) {
        const CommitCheck check = check_commit(&s.room, 10, s.commit, 1'000'000'000);
        if (check.verdict != CommitVerdict::epoch_conflict) return state.SkipWithError("not a conflict");
        benchmark::DoNotOptimize(check.roster_hash);
    }
}
BENCHMARK(BM_CheckStaleReplay)->Name("Commit/rules/stale_replay/128")->Unit(benchmark::kMicrosecond);

void BM_CommitKeys(benchmark::State& state) {
    RulesSetup s;
    // Hashed ahead of the loop, so the result covers the key checks without the cost of the roster
    // hash.
    const crypto::Digest32 rh = roster_hash(s.commit);
    for (auto _ : state) {
        if (!check_commit_keys(s.commit, rh)) return state.SkipWithError("keys");
    }
}
BENCHMARK(BM_CommitKeys)->Name("Commit/keys/128")->Unit(benchmark::kMicrosecond);

void BM_PointChecks(benchmark::State& state) {
    RulesSetup s;
    for (auto _ : state) {
        for (const auto& e : s.commit.roster) benchmark::DoNotOptimize(crypto::ed25519_point_ok(e.signing_key));
    }
}
BENCHMARK(BM_PointChecks)->Name("Commit/ed25519_points/128")->Unit(benchmark::kMicrosecond);

// Every message has its own id and the maximum length, so the partial messages fill all the slots
// side by side.
void BM_ReassemblyWorstCase(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> fragments;
    for (std::uint32_t id = 1; id <= max_partial_messages; ++id) {
        std::vector<std::uint8_t> payload(max_control_len, static_cast<std::uint8_t>(id));
        payload[0] = static_cast<std::uint8_t>(ControlType::Commit);
        auto cut = fragment_control(id, payload);
        if (!cut) return state.SkipWithError("fragment");
        auto parts = std::move(cut.value());
        parts.pop_back();   // one short of complete
        for (auto& p : parts) fragments.push_back(std::move(p));
    }
    std::size_t held = 0;
    for (auto _ : state) {
        // A new Reassembly each time starts from nothing held; its construction and destruction
        // are part of the measured time.
        Reassembly r;
        for (const auto& f : fragments) benchmark::DoNotOptimize(r.take(f, 0));
        held = r.held_bytes();
    }
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["bound_bytes"] = static_cast<double>(max_partial_messages * max_control_len);
    // Items are fragments, so the rate is per fragment: 4 messages of 36 less one each make 140
    // per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fragments.size()));
}
BENCHMARK(BM_ReassemblyWorstCase)->Name("Reassembly/worst")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirantel
