// Which commits a room with a signed history accepts: one table over every rule, from the
// sender's membership to who may make which change.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/commit_rules.h"
#include "tests/server/engine_fixture.h"

namespace mirantel::test {
namespace {

// In microseconds, so 100 s. It lies far enough from zero for every "ago" below to stay positive.
constexpr std::int64_t now = 100'000'000;

// A participant with fixed keys derived from a small number. The ranges 0x100 and 0x200, and 0x300
// in draft, do not overlap for the numbers used here, so no two keys share an input.
struct Person {
    crypto::SecretKey seed;
    crypto::Key32 signing;
    crypto::Key32 noise;
    explicit Person(std::uint32_t n)
        : seed(key_of(0x100 + n)), signing(crypto::ed25519_public_key(seed)), noise(crypto::x25519_public_key(key_of(0x200 + n))) {}
    // The roster id is an argument because it belongs to the roster and not the person: the
    // first-commit test lists plain under id 1 instead of 2.
    RosterEntry entry(std::uint16_t id, bool admin = false) const { return {id, signing, noise, std::uint8_t(admin)}; }
};

// A room at epoch 4 with one admin and two plain members, and helpers that make a correct next
// commit for the tests to spoil.
class CommitRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        room.room_id.fill(3);
        room.epoch = 4;
        room.transcript = crypto::Digest32{};
        room.transcript->fill(0x71);
        room.roster = std::vector<RosterEntry>{admin.entry(1, true), plain.entry(2), other.entry(3)};
        // Members are known by sender ids 10, 20 and 30, the roster by ids 1, 2 and 3. Keeping
        // them different exposes code that mixes the two up; the signing key is what links them.
        room.members = {{10, admin.signing}, {20, plain.signing}, {30, other.signing}};
        // Five seconds is well past the spacing rule for non-admins, so that rule stays out of the
        // way until a test moves this time.
        room.last_commit_at = now - 5'000'000;
    }

    // Builds a commit that passes every rule: the next epoch, 5, the room's own transcript and one
    // signature entry per roster entry. A test then changes one thing, so the verdict can be put
    // down to that change.
    CommitDraft draft(std::vector<RosterEntry> roster) const {
        CommitDraft d;
        d.room_id = room.room_id;
        d.epoch = room.epoch + 1;
        d.commit_dh_key = crypto::x25519_public_key(key_of(0x300));
        d.prev_transcript = *room.transcript;
        d.roster = std::move(roster);
        // The entries hold no signature bytes; these tests exercise how many there are and which
        // roster ids they name.
        for (const auto& e : d.roster) d.member_sigs.push_back({e.roster_id, {}, {}});
        // 48 bytes is enough; the table shows that 47 is a wire error.
        d.profile_blob.assign(48, 1);
        return d;
    }
    // Returns a copy, so edits to a draft never reach the room.
    std::vector<RosterEntry> same() const { return *room.roster; }

    Person admin{1}, plain{2}, other{3}, newcomer{4};
    Room room;
};

// Each row edits a correct draft, signs it and compares the verdict. Rejections also compare the
// error kind, which tells apart malformed content, failed cryptographic checks and missing rights.
TEST_F(CommitRules, EachRuleDecides) {
    using Edit = std::function<void(CommitDraft&)>;
    struct Row {
        const char* name;
        std::uint32_t sender;
        // Kept apart from sender so that a row can send one member's commit over another's
        // session, as "sender's key is not commit_key" does.
        const Person* signer;
        Edit edit;
        CommitVerdict verdict;
        // The default is only a filler for accepted rows, where the kind is not compared.
        ProtocolErrorKind why = ProtocolErrorKind::InvalidInput;
    };
    const auto ok = CommitVerdict::accept;
    const auto no = CommitVerdict::reject;
    const auto wire = ProtocolErrorKind::InvalidWire;
    const auto auth = ProtocolErrorKind::AuthFailed;
    const auto unauth = ProtocolErrorKind::Unauthorized;
    const Person* A = &admin;
    const Person* P = &plain;
    // Rows that change the roster usually change member_sigs with it; otherwise the count or id
    // rule would reject the commit before the rule being tested. The room is at epoch 4 and the
    // draft at 5, so the two epoch rows offer 6 and 4, and both are a conflict, not a plain
    // rejection. Non-admins may add plain members and nothing more, while even an admin may not
    // alter an existing entry's key, id or admin flag.
    const std::vector<Row> rows = {
        {"admin, same roster", 10, A, [](CommitDraft&) {}, ok},
        {"admin adds a member", 10, A, [&](CommitDraft& d) { d.roster.push_back(newcomer.entry(4)); d.member_sigs.push_back({4, {}, {}}); }, ok},
        {"admin removes a member", 10, A, [](CommitDraft& d) { d.roster.pop_back(); d.member_sigs.pop_back(); }, ok},
        {"admin revokes a key", 10, A, [&](CommitDraft& d) { d.revoked = {newcomer.signing}; }, ok},
        {"non-admin adds a plain member", 20, P, [&](CommitDraft& d) { d.roster.push_back(newcomer.entry(4)); d.member_sigs.push_back({4, {}, {}}); }, ok},
        {"non-admin, same roster, last commit 5 s ago", 20, P, [](CommitDraft&) {}, ok},
        {"sender not a member", 99, A, [](CommitDraft&) {}, no, unauth},
        {"sender's key is not commit_key", 20, A, [](CommitDraft&) {}, no, unauth},
        {"empty roster", 10, A, [](CommitDraft& d) { d.roster.clear(); d.member_sigs.clear(); }, no, wire},
        {"revoked descending", 10, A, [](CommitDraft&) {}, no, wire},   // made below, unsorted
        {"c != n", 10, A, [](CommitDraft& d) { d.member_sigs.pop_back(); }, no, wire},
        {"blob of 47 bytes", 10, A, [](CommitDraft& d) { d.profile_blob.resize(47); }, no, wire},
        {"roster id 0", 10, A, [](CommitDraft& d) { d.roster[2].roster_id = 0; d.member_sigs[2].roster_id = 0; }, no, wire},
        {"roster id twice", 10, A, [](CommitDraft& d) { d.roster[2].roster_id = 2; d.member_sigs[2].roster_id = 1; }, no, wire},
        {"signing key twice", 10, A, [&](CommitDraft& d) { d.roster[2].signing_key = plain.signing; }, no, wire},
        {"noise key twice", 10, A, [&](CommitDraft& d) { d.roster[2].noise_key = plain.noise; }, no, wire},
        {"roster key revoked", 10, A, [&](CommitDraft& d) { d.revoked = {other.signing}; }, no, wire},
        {"committer not in roster", 10, A, [](CommitDraft& d) { d.roster.erase(d.roster.begin()); d.member_sigs.erase(d.member_sigs.begin()); }, no, wire},
        {"no admin", 10, A, [](CommitDraft& d) { d.roster[0].admin = 0; }, no, wire},
        {"signature for an unknown roster id", 10, A, [](CommitDraft& d) { d.member_sigs[2].roster_id = 9; }, no, wire},
        {"two signatures for one roster id", 10, A, [](CommitDraft& d) { d.member_sigs[2].roster_id = 2; }, no, wire},
        {"small-order noise key", 10, A, [](CommitDraft& d) { d.roster[2].noise_key = crypto::Key32{}; }, no, auth},
        {"small-order dh key", 10, A, [](CommitDraft& d) { d.commit_dh_key = crypto::Key32{}; }, no, auth},
        {"wrong transcript", 10, A, [](CommitDraft& d) { d.prev_transcript[0] ^= 1; }, no, auth},
        {"epoch skips ahead", 10, A, [](CommitDraft& d) { d.epoch += 1; }, CommitVerdict::epoch_conflict, ProtocolErrorKind::EpochConflict},
        {"epoch repeats", 10, A, [](CommitDraft& d) { d.epoch -= 1; }, CommitVerdict::epoch_conflict, ProtocolErrorKind::EpochConflict},
        {"non-admin removes a member", 20, P, [](CommitDraft& d) { d.roster.pop_back(); d.member_sigs.pop_back(); }, no, unauth},
        {"non-admin adds an admin", 20, P, [&](CommitDraft& d) { d.roster.push_back(newcomer.entry(4, true)); d.member_sigs.push_back({4, {}, {}}); }, no, unauth},
        {"non-admin revokes", 20, P, [&](CommitDraft& d) { d.revoked = {newcomer.signing}; }, no, unauth},
        {"admin changes a noise key", 10, A, [&](CommitDraft& d) { d.roster[2].noise_key = newcomer.noise; }, no, unauth},
        {"admin changes a roster id", 10, A, [](CommitDraft& d) { d.roster[2].roster_id = 7; d.member_sigs[2].roster_id = 7; }, no, unauth},
        {"admin promotes a member", 10, A, [](CommitDraft& d) { d.roster[2].admin = 1; }, no, unauth},
    };
    for (const Row& row : rows) {
        CommitDraft d = draft(same());
        row.edit(d);
        // Signed after the edit, so the signature matches the spoiled content and cannot be the
        // reason for the verdict.
        Commit c = make_commit(d, row.signer->seed);
        if (std::string_view(row.name) == "revoked descending") {
            crypto::Key32 high{};
            high.fill(0xEE);
            // Set on the finished commit, bytes of 0xEE before zeros, so that the descending order
            // reaches the check. The commit has changed, so it must be signed again.
            c.revoked = {high, crypto::Key32{}};
            sign_commit(c, row.signer->seed);
        }
        // Accepted commits are not applied to the room, so every row meets the same epoch and
        // transcript.
        const CommitCheck check = check_commit(&room, row.sender, c, now);
        EXPECT_EQ(check.verdict, row.verdict) << row.name;
        if (row.verdict != ok) {
            EXPECT_EQ(check.error.kind, row.why) << row.name << ": " << to_string(check.error);
        }
    }
}

// A non-admin must leave 1 s between its commit and the room's last one, unless the room has asked
// that very member to commit within the last 15 s.
TEST_F(CommitRules, UnprivilegedCommitsAreSpacedUnlessAsked) {
    struct Row {
        const char* name;
        std::int64_t last_commit_ago;
        std::optional<PendingCommitter> asked;
        CommitVerdict verdict;
    };
    // Both limits are tested at their edge: exactly 1 s is long enough and 0.9 s is not; a request
    // 14.9 s old still helps and one of exactly 15 s has expired. A fresh request to member 30
    // does nothing for sender 20.
    const std::vector<Row> rows = {
        {"last commit 1 s ago", 1'000'000, std::nullopt, CommitVerdict::accept},
        {"last commit 0.9 s ago", 900'000, std::nullopt, CommitVerdict::reject},
        {"0.9 s, asked 14.9 s ago", 900'000, PendingCommitter{20, now - 14'900'000}, CommitVerdict::accept},
        {"0.9 s, asked 15 s ago", 900'000, PendingCommitter{20, now - 15'000'000}, CommitVerdict::reject},
        {"0.9 s, someone else asked", 900'000, PendingCommitter{30, now}, CommitVerdict::reject},
    };
    for (const Row& row : rows) {
        room.last_commit_at = now - row.last_commit_ago;
        room.pending_committer = row.asked;
        const Commit c = make_commit(draft(same()), plain.seed);
        EXPECT_EQ(check_commit(&room, 20, c, now).verdict, row.verdict) << row.name;
        // An admin is never held back.
        EXPECT_EQ(check_commit(&room, 10, make_commit(draft(same()), admin.seed), now).verdict, CommitVerdict::accept);
    }
}

// Without a signed history there is no admin to ask, so a plain member may found the roster and
// name itself admin.
TEST_F(CommitRules, FirstCommitIsAuthorisedByMembershipAloneAndTheLastEpochIsFinal) {
    room.roster.reset();
    room.transcript.reset();
    CommitDraft d = draft({plain.entry(1, true)});
    d.prev_transcript.fill(0x99);   // anything starts the chain
    EXPECT_EQ(check_commit(&room, 20, make_commit(d, plain.seed), now).verdict, CommitVerdict::accept);

    // The next epoch would wrap around to 0. The draft offers exactly that value, so a check that
    // simply compared with epoch + 1 would accept it and start the numbering again.
    room.epoch = std::numeric_limits<std::uint64_t>::max();
    d.epoch = 0;
    // Ignored, not answered as a conflict: no later epoch exists that the sender could retry with.
    EXPECT_EQ(check_commit(&room, 20, make_commit(d, plain.seed), now).verdict, CommitVerdict::ignore);
    // A null room is a valid argument and means rejection.
    EXPECT_EQ(check_commit(nullptr, 20, make_commit(d, plain.seed), now).verdict, CommitVerdict::reject);
}

// Pins the order of the checks: the signature comes first, then a lookup among remembered commits,
// then the key checks and the epoch.
TEST_F(CommitRules, AStaleReplayIsDecidedByItsEpochAndAForgeryStillByItsSignature) {
    const Commit accepted = make_commit(draft(same()), admin.seed);
    const CommitCheck check = check_commit(&room, 10, accepted, now);
    ASSERT_EQ(check.verdict, CommitVerdict::accept);
    // Moves the room to epoch 5 and lets it remember this commit, which the replay below relies
    // on.
    room.apply_commit(10, accepted, check.roster_hash, now);

    // The same commit again, now one epoch old: answered with the room's epoch as before.
    const CommitCheck replay = check_commit(&room, 10, accepted, now);
    EXPECT_EQ(replay.verdict, CommitVerdict::epoch_conflict);
    EXPECT_EQ(replay.error.kind, ProtocolErrorKind::EpochConflict);

    // Its content under another signature is no replay: the signature check still rejects it.
    Commit forged = accepted;
    forged.commit_sig[5] ^= 1;
    // The epoch is stale here too, yet the answer is a rejection: an unsigned claim does not earn
    // the room's epoch as a reply.
    EXPECT_EQ(check_commit(&room, 10, forged, now).verdict, CommitVerdict::reject);
    Commit resigned = accepted;
    resigned.member_sigs[0].signature[0] ^= 1;   // changes the signed digest
    EXPECT_EQ(check_commit(&room, 10, resigned, now).verdict, CommitVerdict::reject);

    // A remembered commit skips the key checks: shown with one whose key would fail them.
    CommitDraft bad = draft(same());
    // Far behind the room's epoch 5, so once the key checks are skipped only a conflict can
    // follow.
    bad.epoch = 2;
    bad.commit_dh_key = crypto::Key32{};   // the all-zero X25519 key is refused
    const Commit stale = make_commit(bad, admin.seed);
    // Not remembered yet, so the bad key decides before the epoch is looked at.
    EXPECT_EQ(check_commit(&room, 10, stale, now).verdict, CommitVerdict::reject);
    // An entry is the digest together with the signature, so different signature bytes over the
    // same content would not match it.
    room.accepted_commits.remember(commit_digest(stale, roster_hash(stale)), stale.commit_sig);
    EXPECT_EQ(check_commit(&room, 10, stale, now).verdict, CommitVerdict::epoch_conflict);
}

}  // namespace
}  // namespace mirantel::test
