// The rules a Commit must pass, in the order they are applied.
#include "server/commit_rules.h"

#include <algorithm>
#include <limits>
#include <set>

#include "proto/roster.h"
#include "platform/time_math.h"

namespace mirantel {

namespace {

// The hash stays value-initialised in a rejection, even when check_commit had already computed it.
CommitCheck rejected(ProtocolError why) { return {CommitVerdict::reject, why, {}}; }

// Runs before roster_ok, which relies on it twice: its binary search needs the revoked keys
// sorted, and its signature check needs equal counts. Strict order also rules out duplicate keys.
bool structure_ok(const Commit& c) {
    if (c.roster.empty() || c.roster.size() > max_roster_entries) return false;
    if (c.revoked.size() > max_revoked_keys) return false;
    for (std::size_t i = 1; i < c.revoked.size(); ++i) {
        if (!(c.revoked[i - 1] < c.revoked[i])) return false;   // strictly ascending bytes
    }
    return c.member_sigs.size() == c.roster.size() && c.profile_blob.size() >= min_profile_blob &&
           c.profile_blob.size() <= max_profile_blob;
}

bool roster_ok(const Commit& c) {
    std::set<std::uint16_t> ids;
    std::set<crypto::Key32> signing, noise;
    bool has_committer = false, has_admin = false;
    for (const RosterEntry& e : c.roster) {
        // Id 0 is refused, and ids, signing keys and noise keys must each be unique within the
        // roster.
        if (e.roster_id == 0 || !ids.insert(e.roster_id).second) return false;
        if (!signing.insert(e.signing_key).second || !noise.insert(e.noise_key).second) return false;
        if (std::binary_search(c.revoked.begin(), c.revoked.end(), e.signing_key)) return false;
        has_committer = has_committer || e.signing_key == c.commit_key;
        has_admin = has_admin || e.admin == 1;
    }
    if (!has_committer || !has_admin) return false;
    std::set<std::uint16_t> signed_ids;
    for (const MemberSignature& s : c.member_sigs) {
        // Known, unrepeated ids plus the equal counts from structure_ok give each entry exactly
        // one signature: for ids 1, 2, 3, signatures from 1, 2, 2 fail at the second 2. The
        // signatures themselves are not verified here.
        if (!ids.contains(s.roster_id) || !signed_ids.insert(s.roster_id).second) return false;
    }
    return true;
}

// Points into `roster`, so the result is valid only while that vector stays unchanged; null when
// the key is absent.
const RosterEntry* entry_of(const std::vector<RosterEntry>& roster, const crypto::Key32& key) {
    const auto it = std::find_if(roster.begin(), roster.end(), [&](const RosterEntry& e) { return e.signing_key == key; });
    return it == roster.end() ? nullptr : &*it;
}

// Steps that apply once the room has a signed history: who may make which change.
ProtoStatus authorised(const Room& room, std::uint32_t sender, const Commit& c, std::int64_t now) {
    const auto unauthorized = ProtocolError::of(ProtocolErrorKind::Unauthorized);
    // Needs both the roster and the transcript set; check_commit calls this only then.
    const std::vector<RosterEntry>& old = *room.roster;
    const RosterEntry* own = entry_of(old, c.commit_key);
    const bool sender_admin = own != nullptr && own->admin == 1;

    // Members are matched by signing key, so a commit with at least one new signing key skips the
    // spacing rule below.
    const bool adds_nobody = std::all_of(c.roster.begin(), c.roster.end(),
                                         [&](const RosterEntry& e) { return entry_of(old, e.signing_key) != nullptr; });
    if (!sender_admin && adds_nobody) {
        // An unprivileged commit that admits nobody: only the asked committer, or not too often.
        const bool asked = room.pending_committer && room.pending_committer->cid == sender &&
                           elapsed_us(now, room.pending_committer->chosen_at) < pending_committer_lifetime_us;
        if (!asked && elapsed_us(now, room.last_commit_at) < commit_spacing_us) return unauthorized;
    }
    if (own == nullptr) return unauthorized;
    // The commit must build on the room's current transcript, not on another history.
    if (c.prev_transcript != *room.transcript) return ProtocolError::of(ProtocolErrorKind::AuthFailed);

    // Removing a member, adding an admin or altering the revoked list each sets this; the admin
    // check comes once, at the end.
    bool privileged = false;
    for (const RosterEntry& before : old) {
        const RosterEntry* after = entry_of(c.roster, before.signing_key);
        if (after == nullptr) {
            privileged = true;   // someone is removed
            continue;
        }
        // A member who stays must keep noise key, admin bit and id; not even an admin may change
        // these.
        if (after->noise_key != before.noise_key || after->admin != before.admin ||
            after->roster_id != before.roster_id) {
            return unauthorized;
        }
    }
    for (const RosterEntry& e : c.roster) {
        if (e.admin == 1 && entry_of(old, e.signing_key) == nullptr) privileged = true;   // a new admin
    }
    // The four-iterator form also compares lengths, so an added or dropped key counts as a change.
    if (!std::equal(c.revoked.begin(), c.revoked.end(), room.revoked.begin(), room.revoked.end())) privileged = true;
    if (privileged && !sender_admin) return unauthorized;
    return {};
}

}  // namespace

CommitCheck check_commit(const Room* room, std::uint32_t sender, const Commit& c, std::int64_t now) {
    const auto unauthorized = ProtocolError::of(ProtocolErrorKind::Unauthorized);
    if (room == nullptr) return rejected(unauthorized);
    const auto member = room->members.find(sender);
    if (member == room->members.end() || member->second != c.commit_key) return rejected(unauthorized);
    // At the maximum, epoch + 1 would wrap to 0, so no epoch counts as next.
    const bool at_last_epoch = room->epoch == std::numeric_limits<std::uint64_t>::max();
    const bool next_epoch = !at_last_epoch && c.epoch == room->epoch + 1;
    // The signature lookup comes first so that the hashes are computed only for a signature it
    // recognises. A commit for the next epoch skips this shortcut and takes the full checks.
    if (!next_epoch && room->accepted_commits.signed_with(c.commit_sig)) {
        // Seen and accepted before, byte for byte: every rule about its content held then and
        // holds now, and only its epoch decides.
        const crypto::Digest32 hash = roster_hash(c);
        if (room->accepted_commits.contains(commit_digest(c, hash), c.commit_sig)) {
            return {at_last_epoch ? CommitVerdict::ignore : CommitVerdict::epoch_conflict,
                    ProtocolError::epoch_conflict(room->epoch), hash};
        }
    }
    if (!structure_ok(c)) return rejected(ProtocolError::invalid_wire("commit structure"));
    if (!roster_ok(c)) return rejected(ProtocolError::invalid_wire("commit roster"));

    CommitCheck check{CommitVerdict::accept, {}, roster_hash(c)};
    // Keys are checked before the epoch, so a commit that fails here is rejected and counted
    // rather than answered with a conflict notice.
    if (auto st = check_commit_keys(c, check.roster_hash); !st) return rejected(st.error());

    if (at_last_epoch) {
        return {CommitVerdict::ignore, ProtocolError::epoch_conflict(room->epoch), check.roster_hash};
    }
    // With the room at epoch 7 only 8 goes on; 7 or 9 gets a conflict that carries 7.
    if (!next_epoch) {
        return {CommitVerdict::epoch_conflict, ProtocolError::epoch_conflict(room->epoch), check.roster_hash};
    }
    // Without a roster and transcript there is nothing to compare with, so the earlier checks
    // alone decide.
    if (room->roster && room->transcript) {
        if (auto st = authorised(*room, sender, c, now); !st) return rejected(st.error());
    }
    return check;
}

}  // namespace mirantel
