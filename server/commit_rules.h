// server/commit_rules.h -- whether a room accepts a Commit from one of its sessions: structure,
// roster rules, signatures and keys, the epoch, and who may make which change. Pure; the
// room applies an accepted commit (Room::apply_commit).
#pragma once

#include <cstdint>

#include "proto/control.h"
#include "proto/wire.h"
#include "server/room.h"

namespace mirantel {

enum class CommitVerdict : std::uint8_t {
    accept,
    reject,           // counted in rejected_packets
    epoch_conflict,   // answered with an EpochConflictNotice, not counted
    ignore,           // the room's epoch cannot advance any further
};

struct CommitCheck {
    CommitVerdict verdict = CommitVerdict::reject;
    // Why a commit was rejected: InvalidWire (structure or roster rules), AuthFailed (signature,
    // key or transcript), Unauthorized (not the sender's to make); EpochConflict with the room's
    // epoch. Internal only: the client sees none of it.
    ProtocolError error;
    crypto::Digest32 roster_hash{};   // of the commit, once computed
};

// Checks in order: the sender is a member whose key is commit_key; structure and caps; roster
// and member-signature rules; commit_sig and every key; the epoch; and, once the room has a
// roster and a transcript, the authorisation rules. `room` is null when the room does not exist.
CommitCheck check_commit(const Room* room, std::uint32_t sender_cid, const Commit& commit, std::int64_t now);

}  // namespace mirantel
