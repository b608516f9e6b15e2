// proto/control.h -- control messages: room membership and floor control, carried inside
// Control transport packets (cut into fragments by proto/fragment.h when longer than 1100 bytes).
// Pure values and two pure functions; thread-safe.
//
// Every message is its type byte followed by fixed fields, big-endian; a list is preceded by
// its element count; a decoder must consume the payload exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "proto/crypto.h"
#include "proto/wire.h"

namespace mirantel {

// 32 opaque bytes chosen by clients.
using RoomId = std::array<std::uint8_t, 32>;
using RoomNonce = std::array<std::uint8_t, 16>;

enum class ControlType : std::uint8_t {
    JoinRequest = 1,
    RoomState = 2,
    Commit = 3,
    EpochConflictNotice = 4,
    LeaveRoom = 5,
    FloorRequest = 16,
    FloorRelease = 17,
    FloorGranted = 18,
    FloorDenied = 19,
    FloorEnded = 20,
    FloorQueued = 21,
    ProfileUpdate = 32,
};

// ---- Caps -----------------------------------------------------------------------------------
inline constexpr std::size_t max_join_meta = 256;          // JoinRequest m
inline constexpr std::size_t max_roster_entries = 128;     // Commit n (and c)
inline constexpr std::size_t max_revoked_keys = 256;       // Commit r
inline constexpr std::size_t min_profile_blob = 48;        // Commit d
inline constexpr std::size_t max_profile_blob = 8192;
inline constexpr std::size_t max_profile_payload = 256;    // ProfileUpdate m
inline constexpr std::uint16_t max_queue_position = 16;    // FloorQueued position 1..16

// Coding modes a room can carry (1, 2 or 3).
inline constexpr std::uint8_t min_link_mode = 1;
inline constexpr std::uint8_t max_link_mode = 3;
// The mode of a session before it is in a room (112-byte symbols; the other modes code 80-byte
// symbols).
inline constexpr std::uint8_t default_link_mode = 1;

// Why a turn ended (FloorEnded end_reason, below 4).
enum class EndReason : std::uint8_t { released = 0, talk_time = 1, silent = 2, left = 3 };

// ---- Messages -------------------------------------------------------------------------------
struct JoinRequest {
    RoomId room_id{};
    std::uint8_t link_mode = 1;
    crypto::Key32 signing_key{};    // the joiner's Ed25519 key
    crypto::Key32 noise_key{};      // must be the sending session's static key
    crypto::Key32 join_key{};       // opaque to the server
    crypto::Signature join_sig{};
    std::vector<std::uint8_t> enc_join_meta;   // opaque, at most 256 bytes
    bool operator==(const JoinRequest&) const = default;
};

struct RoomState {
    RoomId room_id{};
    std::uint8_t link_mode = 1;
    std::uint64_t epoch = 0;
    std::uint16_t member_count = 0;
    RoomNonce room_nonce{};
    bool holder_present = false;
    std::uint32_t holder_cid = 0;   // 0 without a holder
    std::uint64_t floor_seq = 0;    // of the current grant; 0 without a holder
    bool operator==(const RoomState&) const = default;
};

struct RosterEntry {
    std::uint16_t roster_id = 0;
    crypto::Key32 signing_key{};
    crypto::Key32 noise_key{};
    std::uint8_t admin = 0;          // 0 or 1
    bool operator==(const RosterEntry&) const = default;
};
inline constexpr std::size_t roster_entry_len = 2 + 32 + 32 + 1;

struct MemberSignature {
    std::uint16_t roster_id = 0;
    crypto::Signature signature{};                 // made and checked by clients only
    std::array<std::uint8_t, 16> opaque{};
    bool operator==(const MemberSignature&) const = default;
};
inline constexpr std::size_t member_signature_len = 2 + 64 + 16;

struct Commit {
    RoomId room_id{};
    std::uint64_t epoch = 0;                      // the new epoch
    crypto::Key32 commit_key{};                   // the committer's Ed25519 key
    crypto::Key32 commit_dh_key{};                // an X25519 key
    crypto::Digest32 prev_transcript{};
    std::vector<RosterEntry> roster;              // 1..128
    std::vector<crypto::Key32> revoked;           // 0..256 signing keys, strictly ascending
    std::vector<MemberSignature> member_sigs;     // as many as roster entries
    std::vector<std::uint8_t> profile_blob;       // 48..8192 bytes, opaque
    crypto::Signature commit_sig{};
    bool operator==(const Commit&) const = default;
};

struct EpochConflictNotice {
    RoomId room_id{};
    std::uint64_t current_epoch = 0;
    bool operator==(const EpochConflictNotice&) const = default;
};

struct LeaveRoom {
    RoomId room_id{};
    bool operator==(const LeaveRoom&) const = default;
};

struct FloorRequest {
    RoomId room_id{};
    std::uint8_t priority = 0;   // 0 or 1
    bool operator==(const FloorRequest&) const = default;
};

struct FloorRelease {
    RoomId room_id{};
    bool operator==(const FloorRelease&) const = default;
};

struct FloorGranted {
    RoomId room_id{};
    std::uint32_t holder_cid = 0;
    std::uint64_t floor_seq = 0;
    std::uint32_t max_talk_ms = 0;
    bool operator==(const FloorGranted&) const = default;
};

struct FloorDenied {
    RoomId room_id{};
    std::uint32_t cid = 0;
    std::uint64_t floor_seq = 0;
    bool operator==(const FloorDenied&) const = default;
};

struct FloorEnded {
    RoomId room_id{};
    std::uint64_t floor_seq = 0;
    EndReason end_reason = EndReason::released;
    bool operator==(const FloorEnded&) const = default;
};

struct FloorQueued {
    RoomId room_id{};
    std::uint32_t holder_cid = 0;
    std::uint64_t floor_seq = 0;
    std::uint16_t queue_position = 1;   // 1..16
    bool operator==(const FloorQueued&) const = default;
};

// Everything but room_id is opaque to the server and relayed field by field.
struct ProfileUpdate {
    RoomId room_id{};
    std::uint64_t field_a = 0;
    std::uint16_t field_b = 0;
    std::uint64_t field_c = 0;
    std::array<std::uint8_t, 12> field_d{};
    std::vector<std::uint8_t> payload;   // at most 256 bytes
    std::array<std::uint8_t, 16> tail{};
    bool operator==(const ProfileUpdate&) const = default;
};

using ControlMessage = std::variant<JoinRequest, RoomState, Commit, EpochConflictNotice, LeaveRoom, FloorRequest,
                                    FloorRelease, FloorGranted, FloorDenied, FloorEnded, FloorQueued, ProfileUpdate>;

// ---- Sizes ----------------------------------------------------------------------------------
inline constexpr std::size_t join_request_fixed_len = 196;   // + m
inline constexpr std::size_t room_state_len = 73;
inline constexpr std::size_t commit_fixed_len = 1 + 32 + 8 + 32 + 32 + 32 + 1 + 2 + 1 + 2 + 64;
inline constexpr std::size_t epoch_conflict_notice_len = 41;
inline constexpr std::size_t leave_room_len = 33;
inline constexpr std::size_t floor_request_len = 34;
inline constexpr std::size_t floor_release_len = 33;
inline constexpr std::size_t floor_granted_len = 49;
inline constexpr std::size_t floor_denied_len = 45;
inline constexpr std::size_t floor_ended_len = 42;
inline constexpr std::size_t floor_queued_len = 47;
inline constexpr std::size_t profile_update_fixed_len = 81;   // + m

// Length of a Commit with n roster entries, r revoked keys and a d-byte profile blob.
constexpr std::size_t commit_len(std::size_t n, std::size_t r, std::size_t d) {
    return commit_fixed_len + n * (roster_entry_len + member_signature_len) + r * 32 + d;
}
inline constexpr std::size_t max_commit_len = commit_len(max_roster_entries, max_revoked_keys, max_profile_blob);
static_assert(max_commit_len == 35663);

// ---- Codec ----------------------------------------------------------------------------------

// The type byte of a message.
ControlType control_type(const ControlMessage& message) noexcept;

// True for the types only the server sends (RoomState, EpochConflictNotice and the four floor
// answers): a client's copy of one is ignored without counting.
bool server_only(ControlType type) noexcept;

// Encodes a message. Errors (InvalidInput): "enc_join_meta > 256 bytes", "commit exceeds caps"
// (n > 128, r > 256, c > 128 or d > 8192), "floor queue position out of bounds" (outside
// 1..16), "profile update too large" (m > 256). Lower bounds are left to the decoder.
ProtoResult<std::vector<std::uint8_t>> encode_control(const ControlMessage& message);

// Decodes one complete payload. Errors (InvalidWire): "unexpected EOF in control msg" when a
// field runs past the end; "unknown control message type"; "control field out of range" (a
// byte or count outside its rule, c != n, d outside 48..8192, holder cid without a holder);
// "trailing bytes in control msg".
ProtoResult<ControlMessage> decode_control(std::span<const std::uint8_t> payload);

}  // namespace mirantel
