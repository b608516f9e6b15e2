// Control message codec: one writer and one reader walk the same field order per type.
#include "proto/control.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace mirantel {

namespace {

const char* const eof_text = "unexpected EOF in control msg";
const char* const range_text = "control field out of range";

// Appends fields to a byte vector, numbers in big-endian order. The reserve is a capacity hint: a
// wrong estimate costs a reallocation but does not change the output.
class Writer {
public:
    explicit Writer(std::size_t reserve) { bytes_.reserve(reserve); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        // High byte first: 0x0102 is written as 01 02.
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        const std::size_t at = grow(4);
        store_be32(bytes_.data() + at, v);
    }
    void u64(std::uint64_t v) {
        const std::size_t at = grow(8);
        store_be64(bytes_.data() + at, v);
    }
    void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // Moves the buffer out, so this is the last call on a writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    // Returns an offset, not a pointer, because the resize may move the buffer; callers add it to
    // data() afterwards.
    std::size_t grow(std::size_t n) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + n);
        return at;
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; the first short read sets `eof` and every later read yields zeros, so
// a decoder checks once at the end which failure came first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The one place that advances pos_. Comparing what is left with n cannot wrap, since pos_
    // stays within the size. With 10 bytes and pos_ at 7, take(4) finds 3 left, sets eof and
    // leaves pos_ at 7.
    const std::uint8_t* take(std::size_t n) {
        if (eof || bytes_.size() - pos_ < n) {
            eof = true;
            return nullptr;
        }
        const std::uint8_t* p = bytes_.data() + pos_;
        pos_ += n;
        return p;
    }
    std::uint8_t u8() {
        const auto* p = take(1);
        return p ? p[0] : 0;
    }
    std::uint16_t u16() {
        const auto* p = take(2);
        // The bytes are widened to int before the shift, so 01 2C gives 256 + 44 = 300.
        return p ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : 0;
    }
    std::uint32_t u32() {
        const auto* p = take(4);
        return p ? load_be32(p) : 0;
    }
    std::uint64_t u64() {
        const auto* p = take(8);
        return p ? load_be64(p) : 0;
    }
    template <std::size_t N>
    void fixed(std::array<std::uint8_t, N>& out) {
        // On a short read `out` keeps what it held; callers learn of it through eof.
        if (const auto* p = take(N)) std::memcpy(out.data(), p, N);
    }
    void bytes(std::vector<std::uint8_t>& out, std::size_t n) {
        // The length is tested against the remaining input before anything is allocated, so a
        // false length ends in eof.
        if (const auto* p = take(n)) out.assign(p, p + n);
    }
    // Ranges are checked as fields are read; the first failure, EOF or range, is the one reported.
    void require(bool rule) {
        // After eof the fields are made-up zeros, and a rule such as "at least 1" would fail on
        // them. Ignoring those failures keeps the report at EOF. `bad` set before a later eof
        // stays set.
        if (!eof && !rule) bad = true;
    }
    bool done() const { return pos_ == bytes_.size(); }

    bool eof = false;
    bool bad = false;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

bool link_mode_ok(std::uint8_t m) { return m >= min_link_mode && m <= max_link_mode; }

// ---- encoders -------------------------------------------------------------------------------

ProtoResult<std::vector<std::uint8_t>> encode(const JoinRequest& m) {
    // The same cap as in the reader, so an oversized message fails at the sender. It also keeps
    // the length within the 16-bit prefix written below.
    if (m.enc_join_meta.size() > max_join_meta) return ProtocolError::invalid_input("enc_join_meta > 256 bytes");
    Writer w(join_request_fixed_len + m.enc_join_meta.size());
    w.u8(static_cast<std::uint8_t>(ControlType::JoinRequest));
    w.raw(m.room_id);
    w.u8(m.link_mode);
    w.raw(m.signing_key);
    w.raw(m.noise_key);
    w.raw(m.join_key);
    w.raw(m.join_sig);
    w.u16(static_cast<std::uint16_t>(m.enc_join_meta.size()));
    w.raw(m.enc_join_meta);
    return w.take();
}

// Writes the fields unchecked. The reader refuses a link mode out of range, and a nonzero
// holder_cid when holder_present is false, so callers must keep to those rules.
ProtoResult<std::vector<std::uint8_t>> encode(const RoomState& m) {
    Writer w(room_state_len);
    w.u8(static_cast<std::uint8_t>(ControlType::RoomState));
    w.raw(m.room_id);
    w.u8(m.link_mode);
    w.u64(m.epoch);
    w.u16(m.member_count);
    w.raw(m.room_nonce);
    w.u8(m.holder_present ? 1 : 0);
    w.u32(m.holder_cid);
    w.u64(m.floor_seq);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const Commit& m) {
    // Upper limits only. The reader also wants at least one roster entry, as many member
    // signatures as roster entries, and a profile blob of at least min_profile_blob bytes; callers
    // must see to those.
    if (m.roster.size() > max_roster_entries || m.revoked.size() > max_revoked_keys ||
        m.member_sigs.size() > max_roster_entries || m.profile_blob.size() > max_profile_blob) {
        return ProtocolError::invalid_input("commit exceeds caps");
    }
    // commit_len takes no signature count, as a valid commit has one signature per roster entry.
    Writer w(commit_len(m.roster.size(), m.revoked.size(), m.profile_blob.size()));
    w.u8(static_cast<std::uint8_t>(ControlType::Commit));
    w.raw(m.room_id);
    w.u64(m.epoch);
    w.raw(m.commit_key);
    w.raw(m.commit_dh_key);
    w.raw(m.prev_transcript);
    // Each list is preceded by its count, one byte for the roster and signatures and two for the
    // revoked keys and blob length. The reader depends on these widths.
    w.u8(static_cast<std::uint8_t>(m.roster.size()));
    for (const RosterEntry& e : m.roster) {
        w.u16(e.roster_id);
        w.raw(e.signing_key);
        w.raw(e.noise_key);
        w.u8(e.admin);
    }
    w.u16(static_cast<std::uint16_t>(m.revoked.size()));
    for (const auto& k : m.revoked) w.raw(k);
    w.u8(static_cast<std::uint8_t>(m.member_sigs.size()));
    for (const MemberSignature& s : m.member_sigs) {
        w.u16(s.roster_id);
        w.raw(s.signature);
        w.raw(s.opaque);
    }
    w.u16(static_cast<std::uint16_t>(m.profile_blob.size()));
    w.raw(m.profile_blob);
    w.raw(m.commit_sig);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const EpochConflictNotice& m) {
    Writer w(epoch_conflict_notice_len);
    w.u8(static_cast<std::uint8_t>(ControlType::EpochConflictNotice));
    w.raw(m.room_id);
    w.u64(m.current_epoch);
    return w.take();
}

// Serves LeaveRoom and FloorRelease, whose bodies are just the room id. The type is passed in
// because M does not carry it, and one length constant fits both.
template <class M>
ProtoResult<std::vector<std::uint8_t>> encode_room_only(const M& m, ControlType type) {
    Writer w(leave_room_len);
    w.u8(static_cast<std::uint8_t>(type));
    w.raw(m.room_id);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const LeaveRoom& m) { return encode_room_only(m, ControlType::LeaveRoom); }

ProtoResult<std::vector<std::uint8_t>> encode(const FloorRelease& m) {
    return encode_room_only(m, ControlType::FloorRelease);
}

ProtoResult<std::vector<std::uint8_t>> encode(const FloorRequest& m) {
    Writer w(floor_request_len);
    w.u8(static_cast<std::uint8_t>(ControlType::FloorRequest));
    w.raw(m.room_id);
    w.u8(m.priority);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const FloorGranted& m) {
    Writer w(floor_granted_len);
    w.u8(static_cast<std::uint8_t>(ControlType::FloorGranted));
    w.raw(m.room_id);
    w.u32(m.holder_cid);
    w.u64(m.floor_seq);
    w.u32(m.max_talk_ms);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const FloorDenied& m) {
    Writer w(floor_denied_len);
    w.u8(static_cast<std::uint8_t>(ControlType::FloorDenied));
    w.raw(m.room_id);
    w.u32(m.cid);
    w.u64(m.floor_seq);
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const FloorEnded& m) {
    Writer w(floor_ended_len);
    w.u8(static_cast<std::uint8_t>(ControlType::FloorEnded));
    w.raw(m.room_id);
    w.u64(m.floor_seq);
    w.u8(static_cast<std::uint8_t>(m.end_reason));
    return w.take();
}

ProtoResult<std::vector<std::uint8_t>> encode(const FloorQueued& m) {
    // Positions count from 1, so 0 is refused here just as it is in the reader.
    if (m.queue_position < 1 || m.queue_position > max_queue_position) {
        return ProtocolError::invalid_input("floor queue position out of bounds");
    }
    Writer w(floor_queued_len);
    w.u8(static_cast<std::uint8_t>(ControlType::FloorQueued));
    w.raw(m.room_id);
    w.u32(m.holder_cid);
    w.u64(m.floor_seq);
    w.u16(m.queue_position);
    return w.take();
}

// The payload is the one part of variable size. Its length goes before it so that the reader can
// find the fixed-size tail behind it.
ProtoResult<std::vector<std::uint8_t>> encode(const ProfileUpdate& m) {
    if (m.payload.size() > max_profile_payload) return ProtocolError::invalid_input("profile update too large");
    Writer w(profile_update_fixed_len + m.payload.size());
    w.u8(static_cast<std::uint8_t>(ControlType::ProfileUpdate));
    w.raw(m.room_id);
    w.u64(m.field_a);
    w.u16(m.field_b);
    w.u64(m.field_c);
    w.raw(m.field_d);
    w.u16(static_cast<std::uint16_t>(m.payload.size()));
    w.raw(m.payload);
    w.raw(m.tail);
    return w.take();
}

// ---- decoders (the type byte is already consumed) ------------------------------------------

void read(Reader& r, JoinRequest& m) {
    r.fixed(m.room_id);
    m.link_mode = r.u8();
    r.require(link_mode_ok(m.link_mode));
    r.fixed(m.signing_key);
    r.fixed(m.noise_key);
    r.fixed(m.join_key);
    r.fixed(m.join_sig);
    const std::size_t len = r.u16();
    r.require(len <= max_join_meta);
    // Skipped after a failed rule, so a length over the cap copies nothing. A length of 300 sets
    // bad, and decode_as reports a range error even if the bytes are missing too.
    if (!r.bad) r.bytes(m.enc_join_meta, len);
}

void read(Reader& r, RoomState& m) {
    r.fixed(m.room_id);
    m.link_mode = r.u8();
    r.require(link_mode_ok(m.link_mode));
    m.epoch = r.u64();
    m.member_count = r.u16();
    r.fixed(m.room_nonce);
    const std::uint8_t present = r.u8();
    // Accepts exactly 0 and 1, so a flag has one encoding per value; a 2 is an error and not taken
    // as true.
    r.require(present <= 1);
    m.holder_present = present == 1;
    m.holder_cid = r.u32();
    // With no holder the cid must be 0, so a message cannot name a holder and deny having one.
    r.require(m.holder_present || m.holder_cid == 0);
    m.floor_seq = r.u64();
}

void read(Reader& r, Commit& m) {
    // Counts from the wire are checked before a vector is sized by them. The function returns
    // early on a bad count or on EOF, and decode_as turns the flags into the error, so a
    // half-filled m is never handed out.
    r.fixed(m.room_id);
    m.epoch = r.u64();
    r.fixed(m.commit_key);
    r.fixed(m.commit_dh_key);
    r.fixed(m.prev_transcript);
    const std::size_t n = r.u8();
    // If the count byte itself is missing, n is 0 but require ignores the rule. The roster then
    // stays empty, the loop does not run, and the eof test after it returns.
    r.require(n >= 1 && n <= max_roster_entries);
    if (r.bad) return;
    m.roster.resize(n);   // bounded by the cap just checked
    for (std::size_t i = 0; i < n && !r.eof; ++i) {
        RosterEntry& e = m.roster[i];
        e.roster_id = r.u16();
        r.fixed(e.signing_key);
        r.fixed(e.noise_key);
        e.admin = r.u8();
        // A bad flag does not stop the loop; the remaining entries are read and the function
        // returns at the next test of r.bad.
        r.require(e.admin <= 1);
    }
    if (r.eof) return;
    const std::size_t revoked = r.u16();
    // An empty revoked list is allowed, unlike an empty roster.
    r.require(revoked <= max_revoked_keys);
    if (r.bad) return;
    m.revoked.resize(revoked);
    // Stops at the first missing key, so a short message does not cost a pass over the full
    // announced count.
    for (std::size_t i = 0; i < revoked && !r.eof; ++i) r.fixed(m.revoked[i]);
    if (r.eof) return;
    const std::size_t c = r.u8();
    // A roster of 3 with 2 signatures is refused. This compares counts; whether the roster ids
    // match or repeat is not examined here.
    r.require(c == n);
    if (r.bad) return;
    m.member_sigs.resize(c);
    for (std::size_t i = 0; i < c && !r.eof; ++i) {
        MemberSignature& s = m.member_sigs[i];
        s.roster_id = r.u16();
        r.fixed(s.signature);
        r.fixed(s.opaque);
    }
    if (r.eof) return;
    const std::size_t d = r.u16();
    // The blob has a lower limit as well as a cap, so an empty one is refused.
    r.require(d >= min_profile_blob && d <= max_profile_blob);
    if (r.bad) return;
    r.bytes(m.profile_blob, d);
    r.fixed(m.commit_sig);
}

void read(Reader& r, EpochConflictNotice& m) {
    r.fixed(m.room_id);
    m.current_epoch = r.u64();
}

void read(Reader& r, LeaveRoom& m) { r.fixed(m.room_id); }
void read(Reader& r, FloorRelease& m) { r.fixed(m.room_id); }

void read(Reader& r, FloorRequest& m) {
    r.fixed(m.room_id);
    m.priority = r.u8();
    // Priority is 0 or 1. The encoder does not check it, so a sender's larger value fails here.
    r.require(m.priority <= 1);
}

void read(Reader& r, FloorGranted& m) {
    r.fixed(m.room_id);
    m.holder_cid = r.u32();
    m.floor_seq = r.u64();
    m.max_talk_ms = r.u32();
}

void read(Reader& r, FloorDenied& m) {
    r.fixed(m.room_id);
    m.cid = r.u32();
    m.floor_seq = r.u64();
}

void read(Reader& r, FloorEnded& m) {
    r.fixed(m.room_id);
    m.floor_seq = r.u64();
    const std::uint8_t reason = r.u8();
    // `left` serves as the highest valid reason. A reason added after it would be refused until
    // this bound moves.
    r.require(reason <= static_cast<std::uint8_t>(EndReason::left));
    // The cast also runs for a value out of range, but decode_as then returns an error and drops
    // the message.
    m.end_reason = static_cast<EndReason>(reason);
}

void read(Reader& r, FloorQueued& m) {
    r.fixed(m.room_id);
    m.holder_cid = r.u32();
    m.floor_seq = r.u64();
    m.queue_position = r.u16();
    // The same bounds as the encoder's. A missing position reads as 0 yet is reported as EOF,
    // since require does nothing after eof.
    r.require(m.queue_position >= 1 && m.queue_position <= max_queue_position);
}

void read(Reader& r, ProfileUpdate& m) {
    r.fixed(m.room_id);
    m.field_a = r.u64();
    m.field_b = r.u16();
    m.field_c = r.u64();
    r.fixed(m.field_d);
    const std::size_t len = r.u16();
    r.require(len <= max_profile_payload);
    // Leaves before the length is used; the payload and tail are read only when it is within the
    // cap.
    if (r.bad) return;
    r.bytes(m.payload, len);
    r.fixed(m.tail);
}

// The common end of the decoders. Both flags can be set when a bad field is followed by a short
// read; bad is tested first because require cannot set it after eof, so it came first.
template <class M>
ProtoResult<ControlMessage> decode_as(Reader& r) {
    M m;
    read(r, m);
    if (r.bad) return ProtocolError::invalid_wire(range_text);
    if (r.eof) return ProtocolError::invalid_wire(eof_text);
    // The length must match exactly: a LeaveRoom with one byte after the room id is refused.
    if (!r.done()) return ProtocolError::invalid_wire("trailing bytes in control msg");
    return ControlMessage(std::move(m));
}

}  // namespace

// The variant index selects the type, so the table must list the types in the order of the
// variant's alternatives. The static_assert compares the counts and would not notice two entries
// swapped.
ControlType control_type(const ControlMessage& message) noexcept {
    static constexpr ControlType by_index[] = {
        ControlType::JoinRequest,  ControlType::RoomState,    ControlType::Commit,      ControlType::EpochConflictNotice,
        ControlType::LeaveRoom,    ControlType::FloorRequest, ControlType::FloorRelease, ControlType::FloorGranted,
        ControlType::FloorDenied,  ControlType::FloorEnded,   ControlType::FloorQueued, ControlType::ProfileUpdate,
    };
    static_assert(std::size(by_index) == std::variant_size_v<ControlMessage>);
    return by_index[message.index()];
}

// Names the types a client has no business sending. Other values, unknown ones included, give
// false, so a new server message must be added to this list.
bool server_only(ControlType type) noexcept {
    switch (type) {
    case ControlType::RoomState:
    case ControlType::EpochConflictNotice:
    case ControlType::FloorGranted:
    case ControlType::FloorDenied:
    case ControlType::FloorEnded:
    case ControlType::FloorQueued:
        return true;
    default:
        return false;
    }
}

ProtoResult<std::vector<std::uint8_t>> encode_control(const ControlMessage& message) {
    // The overload is chosen at compile time, so an alternative added to the variant without its
    // own encode does not build.
    return std::visit([](const auto& m) { return encode(m); }, message);
}

ProtoResult<ControlMessage> decode_control(std::span<const std::uint8_t> payload) {
    // Without this test, payload[0] below would read past an empty span. The error is the same as
    // for a message cut short later.
    if (payload.empty()) return ProtocolError::invalid_wire(eof_text);
    // The decoders start behind the type byte, so the reader's positions count from the first
    // field.
    Reader r(payload.subspan(1));
    // The byte may hold any value; one that matches no case leaves the switch and reaches the
    // unknown-type error. A new message type needs a case here as well as a read overload.
    switch (static_cast<ControlType>(payload[0])) {
    case ControlType::JoinRequest: return decode_as<JoinRequest>(r);
    case ControlType::RoomState: return decode_as<RoomState>(r);
    case ControlType::Commit: return decode_as<Commit>(r);
    case ControlType::EpochConflictNotice: return decode_as<EpochConflictNotice>(r);
    case ControlType::LeaveRoom: return decode_as<LeaveRoom>(r);
    case ControlType::FloorRequest: return decode_as<FloorRequest>(r);
    case ControlType::FloorRelease: return decode_as<FloorRelease>(r);
    case ControlType::FloorGranted: return decode_as<FloorGranted>(r);
    case ControlType::FloorDenied: return decode_as<FloorDenied>(r);
    case ControlType::FloorEnded: return decode_as<FloorEnded>(r);
    case ControlType::FloorQueued: return decode_as<FloorQueued>(r);
    case ControlType::ProfileUpdate: return decode_as<ProfileUpdate>(r);
    }
    return ProtocolError::invalid_wire("unknown control message type");
}

}  // namespace mirantel
