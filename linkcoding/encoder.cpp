/*
 * Keeps the most recent source symbols in a ring and turns them into repair symbols over GF(2) or
 * GF(2^8). encode_frame checks a frame, evicts whole old frames until it fits, and cuts it into
 * symbols that continue the ESI sequence. make_repair gathers pointers to the live symbols in ESI
 * order, writes the payload id and hands the row work to the function for the configured field.
 * Both rely on head_ and count_, which delimit the live slots, so configure must run before frames
 * are taken, and a repair needs at least one symbol in the window.
 */
#include "linkcoding/encoder.h"

#include <algorithm>
#include <cstring>

#include "linkcoding/coefficients.h"
#include "linkcoding/gf_region.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {

namespace {
constexpr std::uint32_t rows_at_once = 4;
}  // namespace

// The allocations go into locals first, so a bad_alloc leaves the current window as it was; the
// moves that follow do not throw.
void EncodingWindow::configure(const EncoderSettings& settings) {
    const std::size_t w = settings.window_symbols;
    std::vector<std::uint8_t> store(w * settings.symbol_size);
    std::vector<SymbolMeta> meta(w);
    std::vector<std::uint8_t> coefficients(rows_at_once * w);
    std::vector<const std::uint8_t*> ordered(w), selected(w);
    settings_ = settings;
    store_ = std::move(store);
    meta_ = std::move(meta);
    coefficients_ = std::move(coefficients);
    ordered_ = std::move(ordered);
    selected_ = std::move(selected);
    head_ = count_ = next_frame_index_ = 0;
    next_esi_ = settings.first_esi;
    repair_key_ = settings.first_repair_key;
}

const std::uint8_t* EncodingWindow::symbol(std::uint32_t i) const noexcept {
    return store_.data() + std::size_t{slot(i)} * settings_.symbol_size;
}

const SymbolMeta& EncodingWindow::meta(std::uint32_t i) const noexcept { return meta_[slot(i)]; }

// A null frame is accepted when its length is 0. The symbol limit is also what lets encode_frame
// finish: a frame no larger than the window fits once enough old frames are gone.
std::int32_t EncodingWindow::check_frame(const std::uint8_t* frame, std::uint32_t length) const noexcept {
    if (!configured()) return RLC_UNCONFIGURED;
    if ((frame == nullptr && length != 0) || length > max_frame_len) return RLC_INVALID;
    if (frame_symbol_count(length, settings_.symbol_size) > settings_.window_symbols) return RLC_LIMIT;
    return RLC_OK;
}

std::int32_t EncodingWindow::encode_frame(std::uint8_t flow_id, const std::uint8_t* frame, std::uint32_t length,
                                          std::int64_t deadline, std::vector<std::uint8_t>& body_out) {
    if (const std::int32_t status = check_frame(frame, length); status != RLC_OK) return status;
    const std::uint64_t symbols = frame_symbol_count(length, settings_.symbol_size);

    body_out.resize(std::size_t{length} + esi_trailer_len);  // the only step that can throw
    while (settings_.window_symbols < count_ + symbols) evict_oldest_frame();
    const std::uint32_t first_esi = next_esi_;
    write_symbols(flow_id, frame, length, static_cast<std::uint32_t>(symbols), deadline);

    if (length != 0) std::memcpy(body_out.data(), frame, length);
    put_u32(body_out.data() + length, first_esi);
    return RLC_OK;
}

// Room is made by whole frames so that the window never holds part of a frame.
void EncodingWindow::evict_oldest_frame() noexcept {
    const std::uint32_t frame_index = meta_[head_].frame_index;
    while (count_ > 0 && meta_[head_].frame_index == frame_index) {
        head_ = (head_ + 1) % settings_.window_symbols;
        --count_;
    }
}

// The frame as an ADU information block: flow byte, 16-bit length, frame, zero padding.
void EncodingWindow::write_symbols(std::uint8_t flow_id, const std::uint8_t* frame, std::uint32_t length,
                                   std::uint32_t symbols, std::int64_t deadline) noexcept {
    const std::size_t e = settings_.symbol_size;
    const std::uint8_t prefix[adu_prefix_len] = {flow_id, static_cast<std::uint8_t>(length >> 8),
                                                 static_cast<std::uint8_t>(length)};
    const std::size_t block_len = adu_prefix_len + length;
    for (std::uint32_t k = 0; k < symbols; ++k) {
        // count_ stays fixed during the loop, so count_ + k names the k-th free slot behind the
        // tail, wrapping at the ring's end.
        const std::uint32_t s = slot(count_ + k);
        std::uint8_t* out = store_.data() + std::size_t{s} * e;
        // With E = 8 and a 10-byte frame the block is 13 bytes: symbol 0 takes the 3 prefix bytes
        // and frame bytes 0 to 4, symbol 1 starts at offset 8 and takes frame bytes 5 to 9, then 3
        // zeros.
        const std::size_t start = std::size_t{k} * e;  // this symbol's offset in the prefixed frame
        std::size_t b = 0;
        // Done bytewise because a symbol shorter than the prefix splits it: with E = 2, the low
        // length byte lands in symbol 1.
        for (; b < e && start + b < adu_prefix_len; ++b) out[b] = prefix[start + b];
        if (b < e && start + b < block_len) {
            const std::size_t n = std::min(e - b, block_len - (start + b));
            std::memcpy(out + b, frame + (start + b - adu_prefix_len), n);
            b += n;
        }
        // Slots are reused, so the tail may still hold an evicted symbol's bytes until cleared.
        if (b < e) std::memset(out + b, 0, e - b);
        meta_[s] = {next_esi_ + k, next_frame_index_, deadline};
    }
    count_ += symbols;
    next_esi_ += symbols;
    ++next_frame_index_;
}

// The symbols of a frame carry the same deadline and sit together, so a frame leaves whole here
// too.
void EncodingWindow::expire_window(std::int64_t limit) noexcept {
    while (count_ > 0 && meta_[head_].deadline <= limit) {
        head_ = (head_ + 1) % settings_.window_symbols;
        --count_;
    }
}

// Redone for each repair, since frames added or dropped in between move the window's start and end
// within the ring.
void EncodingWindow::gather_window() noexcept {
    for (std::uint32_t i = 0; i < count_; ++i) ordered_[i] = symbol(i);
}

std::int32_t EncodingWindow::make_repair(std::uint32_t k, std::vector<std::uint8_t>& out) {
    if (!configured() || count_ == 0) return RLC_UNCONFIGURED;
    const std::uint64_t e = settings_.symbol_size;
    // The packet (header, payload id, symbols) must stay within a 32-bit length.
    if (k == 0 || std::uint64_t{k} * e + repair_header_len > UINT32_MAX) return RLC_INVALID;

    // The zero fill matters: a GF(2) row without a single 1 writes nothing, and its symbol must
    // then be the empty sum.
    out.assign(repair_payload_id_len + k * e, 0);
    // With all coefficients 1 the key has no influence, so it is sent as 0 and repair_key_ does
    // not advance.
    const bool all_ones = settings_.field_degree == 1 && settings_.density_threshold == max_density_threshold;
    const std::uint16_t key = all_ones ? 0 : repair_key_;
    RepairPayloadId id;
    id.repair_key = key;
    id.dt = settings_.density_threshold;
    id.nss = static_cast<std::uint16_t>(count_);
    id.fss_esi = meta(0).esi;
    write_repair_payload_id(out.data(), id);

    gather_window();
    std::uint8_t* symbols = out.data() + repair_payload_id_len;
    const std::int32_t status = settings_.field_degree == 1 ? make_gf2_symbols(key, k, symbols)
                                                            : make_gf256_symbols(key, k, symbols);
    if (status != RLC_OK) return status;
    // Symbol i used key + i, so the next packet continues after them, modulo 65536: key 65534 with
    // k = 4 leaves 2. Advancing only here keeps the key unchanged on failure.
    if (!all_ones) repair_key_ = static_cast<std::uint16_t>(repair_key_ + k);
    return RLC_OK;
}

std::int32_t EncodingWindow::make_gf2_symbols(std::uint16_t key, std::uint32_t k, std::uint8_t* symbols) noexcept {
    const std::size_t e = settings_.symbol_size;
    const std::uint8_t dt = settings_.density_threshold;
    if (dt == max_density_threshold) {
        // Every coefficient is 1: one XOR of the window, repeated.
        gf::xor_regions(symbols, ordered_.data(), count_, e);
        for (std::uint32_t i = 1; i < k; ++i) std::memcpy(symbols + i * e, symbols, e);
        return RLC_OK;
    }
    std::uint8_t* rows[rows_at_once];
    for (std::uint32_t r = 0; r < rows_at_once; ++r) rows[r] = coefficients_.data() + r * settings_.window_symbols;
    for (std::uint32_t i = 0; i < k;) {
        const std::uint16_t key_i = static_cast<std::uint16_t>(key + i);
        // Four rows at a time while at least four remain, then one by one: k = 6 gives a batch of
        // 4 and two singles.
        const std::uint32_t batch = k - i >= rows_at_once ? rows_at_once : 1;
        const std::int32_t status = batch == rows_at_once
                                        ? generate_coding_coefficients4(key_i, rows, count_, dt, 1)
                                        : generate_coding_coefficients(key_i, rows[0], count_, dt, 1);
        if (status != 0) return status;
        for (std::uint32_t r = 0; r < batch; ++r, ++i) {
            std::size_t used = 0;
            for (std::uint32_t j = 0; j < count_; ++j) {
                if (rows[r][j] != 0) selected_[used++] = ordered_[j];
            }
            if (used != 0) gf::xor_regions(symbols + i * e, selected_.data(), used, e);
        }
    }
    return RLC_OK;
}

std::int32_t EncodingWindow::make_gf256_symbols(std::uint16_t key, std::uint32_t k, std::uint8_t* symbols) noexcept {
    const std::size_t e = settings_.symbol_size;
    const std::uint8_t dt = settings_.density_threshold;
    std::uint8_t* rows[rows_at_once];
    for (std::uint32_t r = 0; r < rows_at_once; ++r) rows[r] = coefficients_.data() + r * settings_.window_symbols;
    std::uint32_t i = 0;
    // i never exceeds k, so the unsigned difference cannot wrap; what is left, at most 3 symbols,
    // goes to the loop below.
    for (; k - i >= rows_at_once; i += rows_at_once) {
        const std::int32_t status =
            generate_coding_coefficients4(static_cast<std::uint16_t>(key + i), rows, count_, dt, 8);
        if (status != 0) return status;
        std::uint8_t* dsts[rows_at_once];
        for (std::uint32_t r = 0; r < rows_at_once; ++r) dsts[r] = symbols + (i + r) * e;
        const std::uint8_t* const* coefs = rows;
        gf::lincomb4_region(dsts, ordered_.data(), coefs, count_, e);
    }
    for (; i < k; ++i) {
        const std::int32_t status =
            generate_coding_coefficients(static_cast<std::uint16_t>(key + i), rows[0], count_, dt, 8);
        if (status != 0) return status;
        gf::lincomb_region(symbols + i * e, ordered_.data(), rows[0], count_, e);
    }
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
