/*
 * Turns source and repair packets into delivered frames by tracking which symbols of a sliding
 * window are known and which are tied up in linear equations. Both entry points validate the
 * payload, widen the wire ESI, let confirm_jump hold back far-ahead packets, then begin or advance
 * the window before they store anything. A source packet delivers its frame at once and feeds its
 * symbols to the equations; a repair symbol either yields a missing symbol or becomes an equation.
 * settle() then harvests solved symbols, looks for complete frames and trims memory. The window,
 * equations, frame table and repair keys are dropped through the same ESI, so they stay in step.
 */
#include "linkcoding/decoder.h"

#include <algorithm>
#include <cstring>

#include "linkcoding/coefficients.h"
#include "linkcoding/gf256.h"
#include "linkcoding/gf_region.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {

namespace {

constexpr std::uint32_t source_kind_key = 0;
// Repair keys are 16 bits wide, so adding this base keeps them apart from the source key: key 0
// becomes 65536 and cannot equal 0.
constexpr std::uint32_t repair_kind_key_base = 65536;

// Byte `index` of a frame's ADU information block: flow byte, 16-bit length, frame, zeros.
std::uint8_t block_byte(std::uint8_t flow, std::span<const std::uint8_t> frame, std::size_t index) noexcept {
    if (index == 0) return flow;
    if (index == 1) return static_cast<std::uint8_t>(frame.size() >> 8);
    if (index == 2) return static_cast<std::uint8_t>(frame.size());
    index -= adu_prefix_len;
    return index < frame.size() ? frame[index] : 0;
}

// Symbol k of the block into out (E bytes).
void block_symbol(std::uint8_t flow, std::span<const std::uint8_t> frame, std::uint32_t k, std::uint32_t e,
                  std::uint8_t* out) noexcept {
    // With E = 4 and a 10-byte frame the block is 13 bytes. Symbol 3 starts at byte 12, takes
    // frame[9] and is padded with three zeros.
    const std::size_t start = std::size_t{k} * e;
    std::size_t b = 0;
    for (; b < e && start + b < adu_prefix_len; ++b) out[b] = block_byte(flow, frame, start + b);
    const std::size_t block_len = adu_prefix_len + frame.size();
    // False for an empty frame, so memcpy is not called with its possibly null data pointer.
    if (b < e && start + b < block_len) {
        const std::size_t n = std::min<std::size_t>(e - b, block_len - (start + b));
        std::memcpy(out + b, frame.data() + (start + b - adu_prefix_len), n);
        b += n;
    }
    if (b < e) std::memset(out + b, 0, e - b);
}

}  // namespace

Decoder::Decoder(const DecoderSettings& settings) noexcept : settings_(settings) {
    equations_.configure(settings.symbol_size);
    repair_keys_.set_capacity(std::max<std::size_t>(settings.window_symbols, min_repair_keys));
    decoded_.configure(settings.memory_limit_bytes, settings.window_symbols);
}

// The settings and allocated buffers survive. jump_largest_ may keep its old value because it is
// not read while jump_count_ is 0.
void Decoder::reset() noexcept {
    if (window_.allocated()) window_.clear();
    equations_.clear();
    frames_.clear();
    repair_keys_.clear();
    jump_count_ = 0;
    jump_seen_.clear();
    newly_known_.clear();
    started_ = false;
}

bool Decoder::window_past(std::uint32_t wire_esi) const noexcept {
    return started_ && extend(wire_esi) < window_.low();
}

Esi Decoder::extend(std::uint32_t wire) const noexcept {
    return started_ ? extend_esi(window_.highest(), wire) : Esi{wire} + esi_offset;
}

// Guards against one stray ESI throwing the window away. With W = 100 and highest = 1000, a packet
// ending at 1100 proceeds, while one ending at 1101 must be confirmed by other packets first.
Decoder::Jump Decoder::confirm_jump(Esi a, std::uint32_t first_wire, std::uint32_t kind_key) noexcept {
    if (!started_) return Jump::proceed;
    const Esi w = settings_.window_symbols;
    if (a > window_.highest() + w) {
        const JumpTriple triple{a, first_wire, kind_key};
        const bool same_run = jump_count_ > 0 && a - jump_largest_ <= w && jump_largest_ - a <= w;
        if (!same_run) {
            jump_count_ = 1;
            jump_largest_ = a;
            jump_seen_.assign(1, triple);
        } else if (std::find(jump_seen_.begin(), jump_seen_.end(), triple) == jump_seen_.end()) {
            // Only a triple not yet remembered counts, so repeats of one packet cannot confirm a
            // jump by themselves.
            ++jump_count_;
            jump_largest_ = std::max(jump_largest_, a);
            if (jump_seen_.size() < jump_remembered) jump_seen_.push_back(triple);
        }
        // With three confirmations needed, the first two packets are held and the third resets the
        // decoder. That clears started_, so callers must test it again after this call and begin a
        // new window.
        if (jump_count_ < jump_confirmations) return Jump::hold;
        reset();  // the packet opens a new window
        return Jump::proceed;
    }
    // A packet near or inside the current window cancels a pending jump. With W = 100 and low =
    // 901, any packet ending at 501 or later does so; one further below leaves the count alone.
    if (a >= window_.low() - Esi{jump_far_below_windows} * w) {
        jump_count_ = 0;
        jump_seen_.clear();
    }
    return Jump::proceed;
}

// The first packet of a window: storage on first use, highest = a, and ESI 0 of the current
// 2^32 range as a likely frame start.
void Decoder::begin(Esi a) {
    // The row buffers hold W entries, which is enough because both decode functions refuse packets
    // spanning more than W symbols.
    if (!window_.allocated()) {
        window_.allocate(settings_.window_symbols, settings_.symbol_size);
        scratch_.assign(settings_.symbol_size, 0);
        coefs_.assign(settings_.window_symbols, 0);
        known_srcs_.assign(settings_.window_symbols, nullptr);
        known_coefs_.assign(settings_.window_symbols, 0);
        newly_known_.reserve(settings_.window_symbols);
        jump_seen_.reserve(jump_remembered);
    }
    window_.clear();
    window_.start(a);
    started_ = true;
    // Clearing the low bits of a gives the position whose wire ESI is 0. note_start ignores it if
    // it lies below the window.
    const Esi esi_zero = a - (a & (esi_offset - 1));
    note_start(esi_zero);
}

void Decoder::advance(Esi a) noexcept {
    if (a <= window_.highest()) return;
    // With W = 64 and a = 1000, positions from 937 on are kept and all four tables drop through
    // 936. The floor takes over when memory pressure has already given up more than that.
    const Esi keep_from = std::max(a - Esi{settings_.window_symbols} + 1, window_.floor());
    const Esi y = keep_from - 1;
    window_.free_through(y);
    equations_.drop_through(y);
    frames_.drop_through(y);
    repair_keys_.drop_through(y);
    window_.set_highest(a);
}

// Sacrifices the oldest part of the window without moving its high end. Raising the floor makes
// the loss lasting, since advance() does not go back below it.
void Decoder::give_up_through(Esi y) noexcept {
    window_.free_through(y);
    equations_.drop_through(y);
    frames_.drop_through(y);
    repair_keys_.drop_through(y);
    window_.raise_floor(y + 1);
}

void Decoder::enforce_memory() noexcept {
    // Each pass drops at least the row with the lowest pivot, so the loop ends. It may end above
    // the limit, because symbol storage counts too and remains when no equations are left.
    while (!equations_.empty() && limited_bytes() > settings_.memory_limit_bytes) {
        give_up_through(equations_.lowest_pivot());
    }
}

// A possible start: inside the window (or just past it, where the next frame will begin), no
// frame there yet and not part of a delivered frame.
void Decoder::note_start(Esi s) {
    if (s < window_.low() || s > window_.highest() + 1 || window_.covered(s)) return;
    if (frames_.find(s) == nullptr) frames_.anchor(s);
    if (window_.contains(s)) window_.set_dirty(s);
}

void Decoder::symbol_known(Esi x, const std::uint8_t* value, bool rebuilt) {
    std::uint8_t* slot = window_.claim(x);
    std::memcpy(slot, value, settings_.symbol_size);
    newly_known_.push_back(x);
    if (rebuilt) rebuilt_ = true;
    if (equations_.empty()) return;
    Equation row;
    // When x was a pivot, its row comes back without x and needs a new pivot. If it reduces to
    // nothing it is simply dropped, so the result is ignored.
    if (equations_.substitute_known(x, slot, row)) (void)insert_row(std::move(row));
}

// A singleton's pivot coefficient is 1, so its payload is the symbol's value. The payload lasts
// only for the callback and is copied into the window there.
void Decoder::solve_singletons() {
    // RREF: no other row holds a singleton's pivot column, so nothing needs eliminating.
    equations_.take_singletons([&](Esi x, const std::uint8_t* payload) {
        if (!window_.contains(x)) return;
        std::memcpy(window_.claim(x), payload, settings_.symbol_size);
        newly_known_.push_back(x);
        rebuilt_ = true;
    });
}

Reduction Decoder::insert_row(Equation&& e) {
    const Reduction r = equations_.reduce(e);
    if (r != Reduction::row) return r;
    // Older equations give way when the new one would not fit.
    while (!equations_.empty() && equations_.lowest_pivot() < e.first &&
           limited_bytes() + equations_.placement_bytes(e) > settings_.memory_limit_bytes) {
        // Only pivots before e.first are given up, so the new row keeps all its symbols. If it is
        // itself the oldest, it is placed even above the limit and enforce_memory() deals with the
        // excess.
        give_up_through(equations_.lowest_pivot());
    }
    equations_.place(std::move(e));
    return Reduction::row;
}

// Solving comes first so that discovery sees the new symbols. Memory is trimmed last, since giving
// up part of the window earlier could discard symbols of a frame that is ready to deliver.
void Decoder::settle() {
    solve_singletons();
    discover();
    enforce_memory();
}

bool Decoder::same_as_delivered(Esi s, const FrameRecord& record, std::uint8_t flow,
                                std::span<const std::uint8_t> frame) {
    if (record.flow != flow || record.length != frame.size()) return false;
    for (std::uint32_t k = 0; k < record.symbols; ++k) {
        const Esi x = s + k;
        // Symbols no longer stored cannot be compared and are skipped. If none is left, matching
        // flow and length are enough.
        if (!window_.known(x)) continue;
        block_symbol(flow, frame, k, settings_.symbol_size, scratch_.data());
        if (std::memcmp(window_.symbol(x), scratch_.data(), settings_.symbol_size) != 0) return false;
    }
    return true;
}

DecodeResult Decoder::decode_source(std::uint8_t flow_id, std::span<const std::uint8_t> payload) {
    rebuilt_ = false;
    const std::uint32_t e = settings_.symbol_size;
    if (payload.size() < esi_trailer_len) return RLC_INVALID;
    const std::size_t length = payload.size() - esi_trailer_len;
    if (length > max_frame_len) return RLC_INVALID;
    const std::uint64_t n64 = frame_symbol_count(length, e);
    if (n64 > settings_.window_symbols) return RLC_INVALID;
    // Checked before the window or jump state changes, so the same packet can be offered again
    // once the list has been emptied.
    if (decoded_.refuses(length)) return RLC_LIMIT;
    const auto n = static_cast<std::uint32_t>(n64);
    const auto frame = payload.first(length);
    const std::uint32_t wire = get_u32(payload.data() + length);

    const Esi s = extend(wire);
    if (confirm_jump(s + n - 1, wire, source_kind_key) == Jump::hold) {
        return DecodeResult(RLC_STALE, true);
    }
    // started_ is read afresh because confirm_jump may have reset the decoder. A frame that starts
    // below the window is stale even if its last symbols lie inside.
    if (started_ && s < window_.low()) return RLC_STALE;
    if (started_) {
        if (const FrameRecord* old = frames_.find(s); old != nullptr && !old->abandoned) {
            // A delivered frame makes this packet a duplicate or a conflict. An undelivered record
            // with the same length and flow falls through and is replaced by the complete one.
            if (old->complete) return same_as_delivered(s, *old, flow_id, frame) ? RLC_DUPLICATE : RLC_CONFLICT;
            if (old->length != length || old->flow != flow_id) return RLC_CONFLICT;
        }
    }

    if (!started_) begin(s + n - 1);
    advance(s + n - 1);
    // No other frame can start within these n symbols. The new record is put in afterwards, so
    // these removals cannot take it.
    frames_.remove_candidates_in(s, s + n);
    frames_.remove_guessed_in(s, s + n);
    FrameRecord record;
    record.flow = flow_id;
    record.length = static_cast<std::uint16_t>(length);
    record.symbols = n;
    record.complete = true;
    record.from_source = true;
    frames_.put(s, record);
    std::uint8_t* out = decoded_.append(wire, flow_id, false, static_cast<std::uint32_t>(length));
    if (length != 0) std::memcpy(out, frame.data(), length);

    for (std::uint32_t k = 0; k < n; ++k) {
        const Esi x = s + k;
        // Storing an earlier symbol can reinsert an equation and give up old positions to save
        // memory, so the low end is checked again for every symbol.
        if (x < window_.low()) continue;
        window_.set_covered(x);
        if (window_.known(x)) continue;  // a stored symbol stays as it is
        block_symbol(flow_id, frame, k, e, scratch_.data());
        symbol_known(x, scratch_.data(), false);
    }
    note_start(s + n);
    settle();
    return rebuilt_ ? RLC_REBUILT : RLC_USED;
}

DecodeResult Decoder::decode_repair(std::span<const std::uint8_t> payload) {
    rebuilt_ = false;
    const std::uint32_t e = settings_.symbol_size;
    if (payload.size() < std::size_t{e} + repair_payload_id_len) return RLC_INVALID;
    const std::size_t symbol_bytes = payload.size() - repair_payload_id_len;
    // With E = 64, a 72-byte payload carries one symbol and a 136-byte payload two; 100 bytes
    // leave a partial symbol and are refused.
    if (symbol_bytes % e != 0) return RLC_INVALID;
    const std::size_t k = symbol_bytes / e;
    if (k < 1 || k > max_repair_symbols_per_packet) return RLC_INVALID;
    const RepairPayloadId id = read_repair_payload_id(payload.data());
    if (id.nss == 0 || id.nss > settings_.window_symbols) return RLC_INVALID;
    if (decoded_.refuses(0)) return RLC_LIMIT;

    const std::uint8_t m = settings_.field_degree;
    // Over GF(2) at full density every coefficient is 1 whatever the key, so such packets share
    // key 0 and are recognised as duplicates of each other.
    const std::uint16_t key = (m == 1 && id.dt == max_density_threshold) ? 0 : id.repair_key;
    const Esi f = extend(id.fss_esi);
    const Esi a = f + id.nss - 1;
    if (confirm_jump(a, id.fss_esi, repair_kind_key_base + key) == Jump::hold) {
        return DecodeResult(RLC_STALE, true);
    }
    if (!started_) begin(a);
    advance(a);
    // The sender evicts whole frames, so the first symbol of its encoding window is a likely frame
    // start.
    note_start(f);

    RepairHeaderKey header;
    put_u16(header.data(), key);
    std::memcpy(header.data() + 2, payload.data() + 2, 6);
    put_u32(header.data() + 8, static_cast<std::uint32_t>(k));
    const auto symbols = payload.subspan(repair_payload_id_len);
    const std::uint64_t hash = hash_bytes(symbols);
    switch (repair_keys_.lookup(header, hash)) {
        case RepairSeen::duplicate: return RLC_DUPLICATE;
        case RepairSeen::conflict: return RLC_CONFLICT;
        case RepairSeen::unseen: break;
    }
    if (a < window_.low()) return RLC_STALE;
    repair_keys_.insert(header, hash, f);

    std::uint32_t added = 0, redundant = 0, below = 0;
    for (std::size_t i = 0; i < k; ++i) {
        // The key wraps at 16 bits: after 65535 the next symbol uses key 0.
        const auto key_i = static_cast<std::uint16_t>(key + i);
        if (generate_coding_coefficients(key_i, coefs_.data(), id.nss, id.dt, m) != 0) return RLC_FAILURE;
        switch (absorb(f, coefs_.data(), id.nss, symbols.data() + i * e)) {
            case Absorbed::rebuilt:
            case Absorbed::added: ++added; break;
            case Absorbed::redundant: ++redundant; break;
            case Absorbed::below: ++below; break;
            case Absorbed::contradiction: break;
        }
        // Settling after each symbol lets the next one in the packet use whatever this one has
        // just solved.
        settle();
    }
    // The best outcome wins. An added equation that lets settle() solve a symbol counts as
    // rebuilt, and the contradiction status is left for packets whose symbols all contradicted.
    if (rebuilt_) return RLC_REBUILT;
    if (added > 0) return RLC_USED;
    if (redundant > 0) return RLC_REDUNDANT;
    if (below > 0) return RLC_STALE;
    return RLC_CONTRADICTION;
}

// One repair symbol: the known symbols are folded into it, the unknown ones make the equation.
Decoder::Absorbed Decoder::absorb(Esi f, const std::uint8_t* coefs, std::uint32_t nss, const std::uint8_t* symbol) {
    const std::uint32_t e = settings_.symbol_size;
    const Esi low = window_.low();
    std::size_t known = 0;
    std::uint32_t unknown = 0;
    Esi first_unknown = no_esi, last_unknown = no_esi;
    std::uint8_t first_coef = 0;
    for (std::uint32_t j = 0; j < nss; ++j) {
        const std::uint8_t c = coefs[j];
        if (c == 0) continue;
        const Esi x = f + j;
        if (window_.known(x)) {
            known_srcs_[known] = window_.symbol(x);
            known_coefs_[known] = c;
            ++known;
        } else if (x < low) {
            // An unknown symbol below the window can no longer be recovered, so the equation is
            // useless. Zero coefficients were skipped before this and do no harm.
            return Absorbed::below;
        } else {
            if (unknown++ == 0) {
                first_unknown = x;
                first_coef = c;
            }
            last_unknown = x;
        }
    }
    std::memcpy(scratch_.data(), symbol, e);
    // Addition and subtraction are the same in these fields, so adding the known terms removes
    // them and leaves only the unknown part.
    if (known != 0) gf::lincomb_region(scratch_.data(), known_srcs_.data(), known_coefs_.data(), known, e);

    if (unknown == 0) return gf::is_zero_region(scratch_.data(), e) ? Absorbed::redundant : Absorbed::contradiction;
    // With one unknown, dividing by its coefficient gives the symbol. If it is already a pivot,
    // the equation goes through insert_row instead, to be reduced against the existing row.
    if (unknown == 1 && !equations_.has_pivot(first_unknown)) {
        gf::scale_region(scratch_.data(), gf::inverse(first_coef), e);
        symbol_known(first_unknown, scratch_.data(), true);
        return Absorbed::rebuilt;
    }
    Equation row;
    row.first = first_unknown;
    // The row spans only first to last unknown. With f = 100 and symbols 101 and 103 unknown, it
    // starts at 101 and has three coefficients, the middle one zero.
    row.coefs.assign(static_cast<std::size_t>(last_unknown - first_unknown + 1), 0);
    for (Esi x = first_unknown; x <= last_unknown; ++x) {
        if (!window_.known(x)) row.coefs[static_cast<std::size_t>(x - first_unknown)] = coefs[x - f];
    }
    row.payload.assign(scratch_.begin(), scratch_.end());
    switch (insert_row(std::move(row))) {
        case Reduction::row: return Absorbed::added;
        case Reduction::redundant: return Absorbed::redundant;
        case Reduction::contradiction: return Absorbed::contradiction;
    }
    return Absorbed::contradiction;
}

}  // namespace mirantel::linkcoding
