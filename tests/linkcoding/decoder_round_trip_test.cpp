// Encoder -> lossy channel -> decoder, checked against a plain reference decoder on the same
// packets: every frame the reference can recover is delivered exactly once and byte-identical,
// no other frame is delivered, and nothing is invented.
//
// The reference solves, after each packet, the whole system of repair equations received so far
// by Gaussian elimination over the lost symbols, and follows which frame starts can be known:
// a start is known from a received frame (its own and the next), from a repair window's first
// ESI, from ESI 0 in the first window, or from a known start whose frame header is known. A frame
// counts as recoverable when, while its start is still inside the window, its start is known and
// all its symbols are determined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "linkcoding/coefficients.h"
#include "linkcoding/decoder.h"
#include "linkcoding/encoder.h"
#include "linkcoding/gf256.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sender's record of one frame, kept for the whole run. receive() sets the received flag when
// the source packet gets through, and check() later demands that the decoder's repaired flag is
// the opposite.
struct Frame {
    std::int64_t esi = 0;  // unwrapped, from the stream's start
    std::uint32_t symbols = 0;
    Bytes bytes;
    bool received = false;
};

// The range from first to last is a source's own symbols, or the sender's whole window for a
// repair. Gaps and window moves are measured by last, while first places a repair's coefficients.
struct Packet {
    bool repair = false;
    std::size_t frame = 0;  // sources
    Bytes payload;
    std::int64_t first = 0, last = 0;  // unwrapped ESIs
};

// Gaussian elimination over GF(2^8) on coefficient rows only: which lost symbols the received
// equations determine. Columns are the lost symbols in order of first appearance.
class ReferenceSolver {
public:
    // Keeps the rows fully reduced: a row's pivot is 1 and its pivot column is zero in the other
    // rows. With x and y lost, x + 2y alone determines neither. Adding x + 3y leaves (3 ^ 2)y = y,
    // and clearing y from the first row leaves x, so both are determined.
    void add(std::map<std::int64_t, std::uint8_t> terms) {
        std::vector<std::uint8_t> row(columns_.size(), 0);
        for (const auto& [esi, c] : terms) {
            const std::size_t col = column(esi);
            // column() may have just opened a column for a symbol not met before, so its index can
            // lie past the end of the row.
            if (row.size() <= col) row.resize(col + 1, 0);
            row[col] ^= c;
        }
        // Zeros in the new columns bring the stored rows to the same length as the new one; the
        // loops below index both with the same j.
        for (auto& r : rows_) r.resize(columns_.size(), 0);
        row.resize(columns_.size(), 0);
        // A stored pivot is 1, so adding c times its row clears the new row's entry in that
        // column. Stored rows are zero in one another's pivot columns, so a later step does not
        // bring back what an earlier one cleared.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const std::uint8_t c = row[pivots_[i]];
            if (c == 0) continue;
            for (std::size_t j = 0; j < row.size(); ++j) row[j] ^= gf::mul(c, rows_[i][j]);
        }
        const auto lead = std::find_if(row.begin(), row.end(), [](std::uint8_t v) { return v != 0; });
        // An equation that follows from the stored ones has reduced to zeros and teaches nothing.
        if (lead == row.end()) return;
        const std::size_t p = static_cast<std::size_t>(lead - row.begin());
        const std::uint8_t inv = gf::inverse(row[p]);
        for (auto& v : row) v = gf::mul(v, inv);
        // The new pivot column must leave the older rows too, or determined() would still count
        // two terms where one symbol is now settled. Their own pivots survive, since the new row
        // is zero in those columns.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const std::uint8_t c = rows_[i][p];
            if (c == 0) continue;
            for (std::size_t j = 0; j < row.size(); ++j) rows_[i][j] ^= gf::mul(c, row[j]);
        }
        rows_.push_back(std::move(row));
        pivots_.push_back(p);
    }
    // A symbol is settled when it is the pivot of a row with no other term. One that has no
    // column, or whose column has no pivot, is still free.
    bool determined(std::int64_t esi) const {
        const auto it = index_.find(esi);
        if (it == index_.end()) return false;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (pivots_[i] != it->second) continue;
            return std::count_if(rows_[i].begin(), rows_[i].end(), [](std::uint8_t v) { return v != 0; }) == 1;
        }
        return false;
    }

private:
    // A column keeps its index once given, so the entries of pivots_ stay valid while the matrix
    // widens.
    std::size_t column(std::int64_t esi) {
        const auto [it, fresh] = index_.emplace(esi, columns_.size());
        if (fresh) columns_.push_back(esi);
        return it->second;
    }
    std::map<std::int64_t, std::size_t> index_;
    std::vector<std::int64_t> columns_;
    std::vector<std::vector<std::uint8_t>> rows_;
    std::vector<std::size_t> pivots_;
};

struct Scenario {
    std::uint32_t seed;
    std::uint16_t e;
    std::uint16_t sender_window;
    std::uint32_t receiver_window;
    std::uint8_t m, dt;
    std::uint32_t first_esi;
    double loss;       // chance to lose a packet in the good state
    double burst;      // chance to enter the bad state (everything lost) per packet; 0 = none
    std::size_t max_frame;
};

struct Outcome {
    std::map<std::int64_t, bool> delivered;  // unwrapped ESI -> repaired
    std::size_t frames = 0;
};

// Plays one scenario. A packet is either lost or handed at once to both the decoder and the
// reference, so nothing arrives late or out of order, and the reference relies on that. Call run()
// first, then check().
class RoundTrip {
public:
    explicit RoundTrip(const Scenario& s)
        : s_(s), rng_(s.seed), decoder_(DecoderSettings{s.e, s.m, s.receiver_window, 64u << 20}) {
        encoder_.configure({s.e, s.sender_window, s.m, s.dt, s.first_esi, static_cast<std::uint16_t>(s.seed * 977)});
    }

    void run(std::size_t frame_count) {
        // A frame with its 3-byte prefix must fit the sender's window: 16 symbols of 2 bytes leave
        // 29 bytes, so a max_frame of 12 stands. Length 0 is a valid draw and still takes symbols
        // for the prefix.
        const std::size_t max_len = std::min<std::size_t>(s_.max_frame, std::size_t{s_.sender_window} * s_.e - 3);
        std::uniform_int_distribution<std::size_t> length(0, max_len);
        std::uniform_real_distribution<double> chance(0, 1);
        for (std::size_t i = 0; i < frame_count; ++i) {
            send_frame(length(rng_));
            // Repair ratio 0.5 on average, sometimes several symbols in one packet.
            const double r = chance(rng_);
            if (r < 0.45) send_repair(1);
            else if (r < 0.5) send_repair(1 + static_cast<std::uint32_t>(rng_() % 3));
        }
    }

    // Compares the two delivery records in both directions, so a missing frame and an extra one
    // are reported separately. The byte contents were already compared in collect().
    void check() {
        std::map<std::int64_t, std::size_t> by_esi;
        for (std::size_t i = 0; i < frames_.size(); ++i) by_esi[frames_[i].esi] = i;
        std::size_t rebuilt = 0;
        for (const auto& [esi, repaired] : decoder_delivered_) {
            const Frame& f = frames_[by_esi.at(esi)];
            // No source arrives after its frame was rebuilt here, so a delivered frame was either
            // received or repaired, not both.
            EXPECT_EQ(repaired, !f.received) << "frame at " << esi;
            rebuilt += repaired;
        }
        for (const auto& [esi, repaired] : reference_delivered_) {
            EXPECT_TRUE(decoder_delivered_.count(esi)) << "recoverable frame at " << esi << " not delivered";
        }
        for (const auto& [esi, repaired] : decoder_delivered_) {
            EXPECT_TRUE(reference_delivered_.count(esi)) << "frame at " << esi << " delivered, reference disagrees";
        }
        rebuilt_total += rebuilt;
    }

    std::size_t rebuilt_total = 0;
    std::size_t lost_total = 0;

private:
    void send_frame(std::size_t length) {
        Frame f;
        f.bytes.resize(length);
        for (auto& b : f.bytes) b = static_cast<std::uint8_t>(rng_());
        f.esi = next_esi_;
        f.symbols = static_cast<std::uint32_t>(frame_symbol_count(length, s_.e));
        next_esi_ += f.symbols;
        Bytes body;
        ASSERT_EQ(encoder_.encode_frame(1, f.bytes.data(), static_cast<std::uint32_t>(length), 1 << 30, body), RLC_OK);
        // The frame must be on record before channel() runs, because receive() looks it up by
        // index.
        frames_.push_back(f);
        // Mirrors the encoder's window by dropping whole frames from the front until the symbols
        // fit. The front frame then gives the first ESI of the next repair; if the mirror drifted,
        // the reference would pin coefficients to the wrong symbols.
        window_.push_back(frames_.size() - 1);
        while (window_symbols() > s_.sender_window) window_.erase(window_.begin());
        Packet p;
        p.frame = frames_.size() - 1;
        p.payload = std::move(body);
        p.first = f.esi;
        p.last = f.esi + f.symbols - 1;
        channel(p);
    }

    std::uint32_t window_symbols() const {
        std::uint32_t n = 0;
        for (std::size_t i : window_) n += frames_[i].symbols;
        return n;
    }

    // Needs a frame sent before it, since it reads the front of the window; run() sends one first
    // in each round.
    void send_repair(std::uint32_t k) {
        Packet p;
        p.repair = true;
        ASSERT_EQ(encoder_.make_repair(k, p.payload), RLC_OK);
        p.first = frames_[window_.front()].esi;
        p.last = next_esi_ - 1;
        channel(p);
    }

    // Loses packets at random and in bursts, but never so many source symbols in a row that the
    // decoder would have to confirm an ESI jump (that path has its own tests).
    void channel(const Packet& p) {
        std::uniform_real_distribution<double> chance(0, 1);
        if (s_.burst > 0) {
            // Once entered, the bad state continues with chance 0.7 per packet, so a burst lasts
            // about 3.3 packets on average.
            if (bad_) bad_ = chance(rng_) < 0.7;
            else bad_ = chance(rng_) < s_.burst;
        }
        bool lose = bad_ || chance(rng_) < s_.loss;
        // Leaves room for one more frame of the largest size. For voice, 303 bytes in symbols of
        // 112 make 3 symbols, so allowed is 16 - 3 = 13: after a loss ending 13 past the highest,
        // the next frame ends at most 16 past it, still within one window.
        const std::int64_t allowed = std::int64_t{s_.receiver_window} - static_cast<std::int64_t>(max_symbols());
        if (started_ && p.last - highest_ > allowed) lose = false;
        if (lose) {
            // Lost repairs are not counted, so the total compares directly with the number of
            // rebuilt frames.
            if (!p.repair) ++lost_total;
            return;
        }
        receive(p);
    }

    std::uint32_t max_symbols() const {
        return static_cast<std::uint32_t>(frame_symbol_count(std::min<std::size_t>(s_.max_frame,
                                                                                   std::size_t{s_.sender_window} * s_.e - 3),
                                                             s_.e));
    }

    void receive(const Packet& p) {
        const bool first_packet = !started_;
        started_ = true;
        highest_ = std::max(highest_, p.last);
        // The lowest ESI still in the window: with highest 20 and 16 symbols, low is 5. It stays
        // negative while the window is not yet full.
        const std::int64_t low = highest_ - s_.receiver_window + 1;
        // ESI 0 counts as a known start when the first packet to arrive still has it in its
        // window. With 16 symbols that holds up to highest 15; at 16 the start is already out.
        if (first_packet && low <= 0) start_known_[0] = true;
        if (p.repair) {
            const std::int32_t st = decoder_.decode_repair(p.payload).status;
            // A stale, conflicting or invalid status is a failure here: the channel alters nothing
            // and limits how far a packet can jump.
            EXPECT_TRUE(st == RLC_REBUILT || st == RLC_USED || st == RLC_REDUNDANT || st == RLC_DUPLICATE) << st;
            reference_repair(p);
        } else {
            const std::int32_t st = decoder_.decode_source(1, p.payload).status;
            EXPECT_TRUE(st == RLC_USED || st == RLC_REBUILT) << st;
            Frame& f = frames_[p.frame];
            f.received = true;
            for (std::uint32_t k = 0; k < f.symbols; ++k) received_symbols_[f.esi + k] = true;
            start_known_[f.esi] = true;
            // A received frame gives its length, and with it the start of the next one, even if
            // that one is lost.
            start_known_[f.esi + f.symbols] = true;
        }
        collect();
        // Has to run after each packet, because a frame counts as recoverable while its start is
        // in the window; one pass at the end would judge old frames by the last window.
        reference_settle(low);
    }

    void reference_repair(const Packet& p) {
        const RepairPayloadId id = read_repair_payload_id(p.payload.data());
        const std::uint16_t key = (s_.m == 1 && id.dt == 15) ? 0 : id.repair_key;
        // The sender's window holds whole frames, so a repair's first ESI is a frame start even
        // when that frame was lost.
        start_known_[p.first] = true;
        const std::uint32_t k = static_cast<std::uint32_t>((p.payload.size() - repair_payload_id_len) / s_.e);
        // Repair symbol i of the packet takes its coefficients from key + i, cut to 16 bits, so
        // key 65535 is followed by 0.
        for (std::uint32_t i = 0; i < k; ++i) {
            std::vector<std::uint8_t> coefs(id.nss);
            ASSERT_EQ(generate_coding_coefficients(static_cast<std::uint16_t>(key + i), coefs.data(), id.nss, id.dt,
                                                   s_.m),
                      0);
            std::map<std::int64_t, std::uint8_t> terms;
            for (std::uint32_t j = 0; j < id.nss; ++j) {
                const std::int64_t x = p.first + j;
                // Received symbols move to the known side and drop out. A symbol missing now never
                // arrives later, so stored rows need no update for it.
                if (coefs[j] != 0 && !received_symbols_.count(x)) terms[x] = coefs[j];
            }
            if (!terms.empty()) solver_.add(terms);
        }
    }

    bool symbol_known(std::int64_t x) const { return received_symbols_.count(x) || solver_.determined(x); }

    // Walks the frames still in the window in ESI order: delivery, then the next start.
    void reference_settle(std::int64_t low) {
        // Frames are stored in ESI order, so a start learned from one frame is already known when
        // the same pass reaches the next, and a chain of lost frames can unfold in one call.
        for (Frame& f : frames_) {
            if (f.esi < low || f.esi > highest_) continue;
            if (!start_known_.count(f.esi)) continue;
            if (!f.received && !reference_delivered_.count(f.esi)) {
                bool all = f.esi + f.symbols - 1 <= highest_;
                for (std::uint32_t k = 0; all && k < f.symbols; ++k) all = symbol_known(f.esi + k);
                if (all) reference_delivered_[f.esi] = true;
            }
            if (f.received) reference_delivered_[f.esi] = false;
            // The symbols that hold the 3-byte prefix: 1 for E = 112, 2 for E = 2. They are enough
            // to know the length and so the next start, even while the rest of the frame is
            // missing.
            const std::uint32_t header_symbols = (3 + s_.e - 1) / s_.e;
            bool header = true;
            for (std::uint32_t k = 0; header && k < header_symbols; ++k) header = symbol_known(f.esi + k);
            if (header) start_known_[f.esi + f.symbols] = true;
        }
    }

    void collect() {
        for (const DecodedFrame& d : decoder_.decoded().frames()) {
            // Unsigned subtraction undoes the wrap: with first_esi 0xFFFFFF00, a delivered ESI of
            // 0x10 becomes 0x110, or 272 symbols into the stream.
            const std::int64_t esi = static_cast<std::uint32_t>(d.esi - s_.first_esi);
            const auto it = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.esi == esi; });
            ASSERT_NE(it, frames_.end()) << "invented frame at " << esi;
            const auto bytes = decoder_.decoded().bytes_of(d);
            // The form with both end iterators also fails on a difference in length.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), it->bytes.begin(), it->bytes.end()))
                << "frame at " << esi << " differs";
            EXPECT_EQ(d.flow, 1);
            EXPECT_FALSE(decoder_delivered_.count(esi)) << "frame at " << esi << " delivered twice";
            decoder_delivered_[esi] = d.repaired;
        }
        // Without this the next packet would present the same frames again and they would count as
        // delivered twice.
        decoder_.clear_decoded();
    }

    Scenario s_;
    // One generator drives lengths, contents, repairs and losses, so a seed fixes the whole run.
    std::mt19937 rng_;
    EncodingWindow encoder_;
    Decoder decoder_;
    std::vector<Frame> frames_;
    std::vector<std::size_t> window_;  // frame indices in the sender's window
    std::int64_t next_esi_ = 0;
    bool bad_ = false;
    bool started_ = false;
    // Starts at -1, below the first ESI, and does not go back when a packet ends lower.
    std::int64_t highest_ = -1;
    // This map and start_known_ serve as sets: presence is what the code tests, not the stored
    // value.
    std::map<std::int64_t, bool> received_symbols_;
    std::map<std::int64_t, bool> start_known_;
    ReferenceSolver solver_;
    std::map<std::int64_t, bool> decoder_delivered_;
    std::map<std::int64_t, bool> reference_delivered_;
};

TEST(DecoderRoundTrip, AgreesWithTheReferenceOnEveryFrame) {
    struct Family {
        const char* name;
        std::uint16_t e, sender_window;
        std::uint32_t receiver_window;
        std::uint8_t m, dt;
        std::uint32_t first_esi;
        double loss, burst;
        std::size_t max_frame;
    };
    // No sender window exceeds its receiver window, since a repair spanning more symbols than the
    // receiver's window is invalid. The family starting at 0xFFFFFF00 has 256 symbols before the
    // wrap, and its 300 frames of at least one symbol cross it.
    const Family families[] = {
        {"voice, 5% random", 112, 16, 16, 8, 15, 0, 0.05, 0, 300},
        {"voice, 20% random", 112, 16, 16, 8, 15, 0, 0.20, 0, 300},
        {"voice, bursts", 112, 16, 16, 8, 15, 0, 0.02, 0.08, 300},
        {"small symbols, wide receiver", 8, 12, 32, 8, 15, 0, 0.15, 0.05, 40},
        {"sparse GF(2^8)", 16, 16, 16, 8, 6, 0xFFFFFF00u, 0.2, 0.03, 60},
        {"GF(2) sparse", 16, 16, 16, 1, 9, 0, 0.15, 0.03, 60},
        {"GF(2) all ones", 16, 8, 16, 1, 15, 0, 0.1, 0, 40},
        {"tiny symbols", 2, 16, 16, 8, 15, 0, 0.1, 0.03, 12},
    };
    const std::uint32_t seeds = 12;
    for (const Family& fam : families) {
        std::size_t rebuilt = 0, lost = 0;
        for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << fam.name << " seed " << seed);
            RoundTrip trip({seed, fam.e, fam.sender_window, fam.receiver_window, fam.m, fam.dt, fam.first_esi,
                            fam.loss, fam.burst, fam.max_frame});
            trip.run(300);
            trip.check();
            rebuilt += trip.rebuilt_total;
            lost += trip.lost_total;
            // One disagreement tends to bring more after it, so the test stops at the first
            // failing seed, which the trace names.
            if (HasFailure()) return;
        }
        std::printf("%s: %zu of %zu lost frames rebuilt\n", fam.name, rebuilt, lost);
        {
        }
        // The scenarios must exercise recovery, not only pass frames through.
        EXPECT_GT(rebuilt, lost / 32) << fam.name << ": " << rebuilt << " of " << lost;
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
