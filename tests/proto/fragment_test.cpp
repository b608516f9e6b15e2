// Cutting control payloads into fragments and putting them back together on one session.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>

#include "proto/control.h"
#include "proto/fragment.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t t0 = 1'000'000'000;

// Test data whose first byte is a control type, so that it is not taken for a fragment marker; n
// must be at least 1. The pattern repeats every 256 bytes, and 1100 is not a multiple of that, so
// swapped neighbouring fragments would show in the joined bytes.
Bytes payload(std::size_t n, std::uint8_t seed = 1) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
    p[0] = static_cast<std::uint8_t>(ControlType::Commit);
    return p;
}

// Builds a fragment by hand: marker, four id bytes with the high byte first, index, total, then
// the data from byte 7. Nothing is checked, so tests can also build malformed ones.
Bytes fragment(std::uint32_t id, std::uint8_t index, std::uint8_t total, Bytes data) {
    Bytes f(fragment_header_len + data.size());
    f[0] = fragment_marker;
    store_be32(f.data() + 1, id);
    f[5] = index;
    f[6] = total;
    std::copy(data.begin(), data.end(), f.begin() + fragment_header_len);
    return f;
}

// On a refusal this records a failure and returns an empty list, so the caller carries on; tests
// that index the parts check their count first.
std::vector<Bytes> cut(std::uint32_t id, const Bytes& p) {
    auto r = fragment_control(id, p);
    EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
    return r ? *r : std::vector<Bytes>{};
}

TEST(FragmentControl, SizesAtTheEdges) {
    struct Row {
        std::size_t length;
        std::vector<std::size_t> plaintexts;   // sizes
    };
    // Up to 1100 bytes go out whole. One more byte forces two fragments, 7 + 1100 = 1107 and 7 + 1
    // = 8 bytes. The cap is 36 full fragments, 36 * 1100 = 39600.
    const std::vector<Row> rows = {
        {1, {1}},
        {1100, {1100}},
        {1101, {1107, 8}},
        {2200, {1107, 1107}},
        {39600, std::vector<std::size_t>(36, 1107)},
        {max_commit_len, [] {
             std::vector<std::size_t> v(33, 1107);
             // 32 full fragments come first, and the 33rd carries the header and whatever is left.
             v.back() = 7 + (max_commit_len - 32 * 1100);
             return v;
         }()},
    };
    for (const Row& row : rows) {
        const Bytes p = payload(row.length);
        const auto parts = cut(0x01020304, p);
        std::vector<std::size_t> sizes;
        for (const auto& part : parts) sizes.push_back(part.size());
        EXPECT_EQ(sizes, row.plaintexts) << row.length;
        // A payload that fits is sent as it is, without a header, so there is nothing to strip or
        // join.
        if (parts.size() == 1) {
            EXPECT_EQ(parts[0], p);
            continue;
        }
        Bytes joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The id 0x01020304 has four different bytes, so a wrong byte order would show.
            const Bytes expected_header = {0xFE, 1, 2, 3, 4, static_cast<std::uint8_t>(i),
                                           static_cast<std::uint8_t>(parts.size())};
            EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), parts[i].begin()));
            joined.insert(joined.end(), parts[i].begin() + 7, parts[i].end());
        }
        EXPECT_EQ(joined, p);
    }
}

TEST(FragmentControl, RefusesBadFramingAndOversize) {
    // A payload that starts with the marker 0xFE would look like a fragment to the receiver, so it
    // is refused, as is an empty one. 39601 is one byte over the cap.
    const std::vector<std::pair<Bytes, std::string>> rows = {
        {{}, "invalid control payload framing"},
        {{0xFE, 1, 2}, "invalid control payload framing"},
        {payload(39601), "control payload exceeds fragment cap"},
    };
    for (const auto& [p, text] : rows) {
        const auto r = fragment_control(1, p);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), ProtocolError::invalid_input(text.c_str()));
    }
}

using Kind = Reassembled::Kind;

// Copies the result out, because message can be a view of memory owned elsewhere.
Bytes bytes_of(const Reassembled& r) { return Bytes(r.message.begin(), r.message.end()); }

TEST(Reassembly, WholeMessagePassesThroughUntouched) {
    Reassembly r;
    const Bytes p = payload(1100);
    const Reassembled out = r.take(p, t0);
    ASSERT_EQ(out.kind, Kind::message);
    // The same address means nothing was copied: the result points into the caller's plaintext and
    // is valid only as long as that is.
    EXPECT_EQ(out.message.data(), p.data());
    EXPECT_EQ(out.message.size(), p.size());
}

TEST(Reassembly, AnyArrivalOrderGivesTheSamePayload) {
    const Bytes p = payload(2500);
    const auto parts = cut(9, p);
    ASSERT_EQ(parts.size(), 3u);
    // 2500 bytes make fragments of 1100, 1100 and 300 data bytes. The orders let each of the three
    // be the last to arrive, the short one included.
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        Reassembly r;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Reassembled out = r.take(parts[order[k]], t0 + static_cast<std::int64_t>(k));
            if (k + 1 < order.size()) {
                EXPECT_EQ(out.kind, Kind::incomplete);
                EXPECT_TRUE(out.message.empty());
                EXPECT_EQ(r.partial_count(), 1u);
            } else {
                ASSERT_EQ(out.kind, Kind::message);
                EXPECT_EQ(bytes_of(out), p);
                EXPECT_EQ(r.partial_count(), 0u);
            }
        }
    }
}

TEST(Reassembly, LargestCommitIn33Fragments) {
    const Bytes p = payload(max_commit_len);
    const auto parts = cut(77, p);
    ASSERT_EQ(parts.size(), 33u);
    Reassembly r;
    // Fed backwards, so the final fragment comes first and index 0 completes the message.
    for (std::size_t i = parts.size(); i-- > 0;) {
        const Reassembled out = r.take(parts[i], t0);
        if (i != 0) {
            EXPECT_EQ(out.kind, Kind::incomplete);
        } else {
            ASSERT_EQ(out.kind, Kind::message);
            EXPECT_EQ(bytes_of(out), p);
        }
    }
}

TEST(Reassembly, MalformedFragmentsAreRefused) {
    struct Row {
        std::string name;
        Bytes plaintext;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "empty control payload"},
        {"header only (7 bytes)", fragment(1, 0, 2, {}), "bad control fragment length"},
        {"1101 data bytes", fragment(1, 0, 2, Bytes(1101, 1)), "bad control fragment length"},
        {"total 1", fragment(1, 0, 1, {1}), "bad control fragment index/total"},
        {"total 0", fragment(1, 0, 0, {1}), "bad control fragment index/total"},
        {"total 37", fragment(1, 0, 37, {1}), "bad control fragment index/total"},
        {"index = total", fragment(1, 5, 5, {1}), "bad control fragment index/total"},
    };
    // A new Reassembly for each row shows that a refused fragment leaves no entry behind.
    for (const Row& row : rows) {
        Reassembly r;
        const Reassembled out = r.take(row.plaintext, t0);
        ASSERT_EQ(out.kind, Kind::error) << row.name;
        EXPECT_EQ(out.error, ProtocolError::invalid_wire(row.error)) << row.name;
        EXPECT_EQ(r.partial_count(), 0u) << row.name;
    }
    // The accepted side of the same limits: one data byte is enough, and index 35 of 36 is the
    // highest pair.
    Reassembly r;
    EXPECT_EQ(r.take(fragment(1, 0, 2, {1}), t0).kind, Kind::incomplete);                // 8 bytes: the shortest
    EXPECT_EQ(r.take(fragment(2, 35, 36, Bytes(1100, 1)), t0).kind, Kind::incomplete);   // 1107 bytes, last index
}

TEST(Reassembly, MismatchedTotalAndConflictingDuplicateKeepTheEntry) {
    Reassembly r;
    // The entry that the refusals below must leave unchanged: id 5, three fragments, the first
    // holding {1, 2}.
    ASSERT_EQ(r.take(fragment(5, 0, 3, {1, 2}), t0).kind, Kind::incomplete);
    // The row "longer" begins with the same two bytes as the kept fragment, so a comparison has to
    // include the length.
    const struct {
        const char* name;
        Bytes plaintext;
        const char* error;
    } refusals[] = {
        {"other total", fragment(5, 1, 4, {3}), "mismatched fragment total"},
        {"other bytes", fragment(5, 0, 3, {1, 9}), "conflicting duplicate control fragment"},
        {"longer", fragment(5, 0, 3, {1, 2, 3}), "conflicting duplicate control fragment"},
    };
    for (const auto& row : refusals) {
        const Reassembled out = r.take(row.plaintext, t0);
        ASSERT_EQ(out.kind, Kind::error) << row.name;
        EXPECT_EQ(out.error, ProtocolError::invalid_wire(row.error)) << row.name;
    }

    // An identical duplicate is ignored, and the message still completes from what was kept.
    EXPECT_EQ(r.take(fragment(5, 0, 3, {1, 2}), t0).kind, Kind::incomplete);
    EXPECT_EQ(r.take(fragment(5, 2, 3, {5}), t0).kind, Kind::incomplete);
    // The middle fragment arrives last, yet the bytes are joined by index: {1, 2}, {3, 4}, {5}.
    const Reassembled done = r.take(fragment(5, 1, 3, {3, 4}), t0);
    ASSERT_EQ(done.kind, Kind::message);
    EXPECT_EQ(bytes_of(done), (Bytes{1, 2, 3, 4, 5}));
}

TEST(Reassembly, FifthMessageEvictsTheOldestSmallerIdOnTies) {
    Reassembly r;
    // Ids 40 and 10 share the oldest time; 10 goes first, then 40.
    const std::pair<std::uint32_t, std::int64_t> starts[] = {{40, t0}, {10, t0}, {20, t0 + 1}, {30, t0 + 2}, {50, t0 + 3}};
    for (const auto& [id, at] : starts) {
        // The data byte is the id divided by ten, so a completed message shows whose first
        // fragment it kept.
        ASSERT_EQ(r.take(fragment(id, 0, 2, {static_cast<std::uint8_t>(id / 10)}), at).kind, Kind::incomplete);
    }
    // Five messages were started and at most four are held, so the arrival of 50 pushed one out.
    EXPECT_EQ(r.partial_count(), 4u);
    // 10 was evicted: its second fragment starts a new, incomplete entry (evicting 40).
    EXPECT_EQ(r.take(fragment(10, 1, 2, {1}), t0 + 4).kind, Kind::incomplete);
    // 20 survived both evictions and completes.
    const Reassembled twenty = r.take(fragment(20, 1, 2, {2}), t0 + 5);
    // Had 20 been evicted, its second fragment would only have opened a new entry.
    ASSERT_EQ(twenty.kind, Kind::message);
    EXPECT_EQ(bytes_of(twenty), (Bytes{2, 2}));
    // 40 is gone too.
    EXPECT_EQ(r.take(fragment(40, 1, 2, {4}), t0 + 6).kind, Kind::incomplete);
}

TEST(Reassembly, IncompleteMessagesExpireAfterTenSeconds) {
    const std::vector<std::pair<std::int64_t, bool>> rows = {
        {partial_lifetime_us - 1, true},   // one microsecond short: the first fragment is still held
        {partial_lifetime_us, false},      // 10 s on the dot: dropped, the second fragment starts over
    };
    // The limit itself counts as expired: an age of partial_lifetime_us - 1 still completes, and
    // an age of exactly partial_lifetime_us does not.
    for (const auto& [later, completes] : rows) {
        Reassembly r;
        ASSERT_EQ(r.take(fragment(3, 0, 2, {1}), t0).kind, Kind::incomplete);
        const Reassembled out = r.take(fragment(3, 1, 2, {2}), t0 + later);
        EXPECT_EQ(out.kind, completes ? Kind::message : Kind::incomplete) << later;
    }
}

TEST(Reassembly, AgesTooLargeToRepresentCountAsOld) {
    Reassembly r;
    // The true age is 2^64 - 1, which would wrap to -1 in 64 bits and make the oldest possible
    // fragment look new.
    ASSERT_EQ(r.take(fragment(3, 0, 2, {1}), std::numeric_limits<std::int64_t>::min()).kind, Kind::incomplete);
    EXPECT_EQ(r.take(fragment(3, 1, 2, {2}), std::numeric_limits<std::int64_t>::max()).kind, Kind::incomplete)
        << "the first fragment expired instead of the age wrapping to a negative one";
}

TEST(Reassembly, WorstCaseMemoryStaysNearTheBound) {
    Reassembly r;
    // Four messages of 36 slots, each one fragment short of completion.
    for (std::uint32_t id = 1; id <= 4; ++id) {
        // Index 35 is left out, so no message completes and all the data has to stay held.
        for (std::uint8_t i = 0; i < 35; ++i) {
            ASSERT_EQ(r.take(fragment(id, i, 36, Bytes(1100, i)), t0).kind, Kind::incomplete);
        }
    }
    EXPECT_EQ(r.partial_count(), 4u);
    // 154000 bytes of data are really held. The upper limit counts all 144 slots, 158400 bytes,
    // plus 8192 for bookkeeping.
    const std::size_t data = 4 * 35 * 1100;
    EXPECT_GE(r.held_bytes(), data);
    EXPECT_LT(r.held_bytes(), 4 * 36 * 1100 + 8 * 1024);   // slot data plus a few kB of bookkeeping
}

// Fills `r` with `messages` partial messages of 35 fragments (one short of 36), ids from `first`.
void hold_partials(Reassembly& r, std::uint32_t first, std::uint32_t messages, std::int64_t at) {
    for (std::uint32_t id = first; id < first + messages; ++id) {
        // Each message takes 35 slots and lacks only index 35, so a test can send that fragment to
        // see whether the message is still held.
        for (std::uint8_t i = 0; i < 35; ++i) {
            ASSERT_EQ(r.take(fragment(id, i, 36, Bytes(1100, i)), at).kind, Kind::incomplete);
        }
    }
}

TEST(SharedReassembly, AFullStoreTakesTheOldestPartialOfTheBiggestHolder) {
    // A budget of 0 is raised to a minimum of 144 slots, room for four messages of 36 fragments.
    // The store is declared before its holders, so it is destroyed after them.
    ReassemblyBudget store(0);   // the smallest: 144 slots
    ASSERT_EQ(store.capacity_slots(), 144u);
    Reassembly flooder(&store), small(&store), honest(&store);
    hold_partials(flooder, 1, 3, t0);          // 105 slots
    hold_partials(flooder, 4, 1, t0 + 1);      // 140
    ASSERT_EQ(small.take(fragment(7, 0, 2, {7}), t0 + 2).kind, Kind::incomplete);   // 141

    // An honest 6-fragment message: three slots are free, the fourth fragment needs room.
    const Bytes message = payload(6 * 1100 - 10);
    const auto parts = cut(9, message);
    std::vector<bool> evicted;
    Reassembled last;
    for (const Bytes& part : parts) {
        // The first three fragments fill slots 142 to 144. The fourth finds the store full and
        // frees the 35 slots of the flooder's message 1, which leaves ample room for the last two.
        last = honest.take(part, t0 + 3);
        evicted.push_back(last.evicted);
    }
    EXPECT_EQ(evicted, (std::vector<bool>{false, false, false, true, false, false}));
    ASSERT_EQ(last.kind, Kind::message);
    EXPECT_EQ(bytes_of(last), message);
    EXPECT_EQ(store.evictions(), 1u);
    // The flooder lost its oldest message (id 1), the small holder nothing.
    EXPECT_EQ(flooder.partial_count(), 3u);
    // This is the one fragment message 1 lacked, so an incomplete result proves that the other 35
    // are gone.
    EXPECT_EQ(flooder.take(fragment(1, 35, 36, Bytes(1100, 35)), t0 + 4).kind, Kind::incomplete);
    const Reassembled seven = small.take(fragment(7, 1, 2, {8}), t0 + 4);
    ASSERT_EQ(seven.kind, Kind::message);
    EXPECT_EQ(bytes_of(seven), (Bytes{7, 8}));
}

TEST(SharedReassembly, TheBiggestHolderMakesRoomFromItsOwnOldestAndKeepsTheNewFragment) {
    ReassemblyBudget store(0);
    Reassembly flooder(&store), other(&store);
    hold_partials(flooder, 1, 1, t0);
    hold_partials(flooder, 2, 3, t0 + 1);      // 140 of 144 slots
    for (std::uint32_t id = 7; id <= 8; ++id) {
        // Two messages with two fragments each take the last four slots: 140 + 4 = 144.
        for (std::uint8_t i = 0; i < 2; ++i) ASSERT_EQ(other.take(fragment(id, i, 3, {i}), t0 + 2).kind, Kind::incomplete);
    }
    ASSERT_EQ(store.used_slots(), store.capacity_slots());

    // The last fragment of message 4 needs a slot: message 1 goes, message 4 completes.
    const Reassembled four = flooder.take(fragment(4, 35, 36, Bytes(1100, 35)), t0 + 3);
    // The holder that needs room is itself the biggest, so it pays from its own oldest message and
    // not from the smaller holder.
    EXPECT_TRUE(four.evicted);
    ASSERT_EQ(four.kind, Kind::message);
    EXPECT_EQ(four.message.size(), 36u * 1100);
    // Message 1 was evicted and 4 was completed, which leaves 2 and 3. In slots: 144 - 35 + 1 =
    // 110, and less the 36 of message 4 that is 74.
    EXPECT_EQ(flooder.partial_count(), 2u);

    // Full again; the last fragment of the oldest message (2) drops that very message and starts
    // it over with this fragment alone.
    hold_partials(flooder, 5, 1, t0 + 4);
    Reassembly third(&store);
    // Messages 5 and 6 add 35 slots each, 74 + 70 = 144, so the store is full again. The flooder
    // has 105 of them and stays the biggest holder.
    hold_partials(third, 6, 1, t0 + 4);
    ASSERT_EQ(store.used_slots(), store.capacity_slots());
    // Messages 2 and 3 have the same age, and the smaller id goes first, which here is the message
    // the fragment belongs to.
    const Reassembled two = flooder.take(fragment(2, 35, 36, Bytes(1100, 35)), t0 + 5);
    EXPECT_TRUE(two.evicted);
    EXPECT_EQ(two.kind, Kind::incomplete);
    EXPECT_EQ(flooder.partial_count(), 3u);   // 2 (one fragment), 3, 5
    EXPECT_EQ(other.partial_count(), 2u);
    EXPECT_EQ(third.partial_count(), 1u);
    // The 35 slots of the old message 2 are free again, and its single new fragment takes one.
    EXPECT_EQ(store.used_slots(), 144u - 35 + 1);
}

TEST(SharedReassembly, MemoryGoesBackWhenTheHoldersAreGoneAndMovedHoldersStayAccounted) {
    ReassemblyBudget store(4 * 1024 * 1024);
    // Taken before any fragment is stored, as the baseline for the memory check at the end.
    const std::size_t idle = store.mapped_bytes();
    {
        std::vector<Reassembly> sessions;
        // The 40 holders ask for 40 * 4 * 35 = 5600 slots, more than 4 MiB can hold at 1100 bytes
        // each, so evictions must happen on the way.
        for (int i = 0; i < 40; ++i) {
            Reassembly r(&store);
            hold_partials(r, 1, 4, t0);
            // Growing the vector can move the earlier holders again, so the store has to find each
            // of them at its current address when it evicts or expires.
            sessions.push_back(std::move(r));   // moved while holding: the store follows it
        }
        // Full, less what the last eviction freed and later fragments did not fill again.
        EXPECT_GT(store.used_slots() + 35, store.capacity_slots());
        EXPECT_GT(store.evictions(), 0u);
        EXPECT_GE(store.mapped_bytes(), store.capacity_slots() * fragment_data_max);
        // Expiry gives slots back as well as destruction does, for quiet holders too.
        ASSERT_EQ(sessions[0].take(fragment(99, 0, 2, {1}), t0 + partial_lifetime_us).kind, Kind::incomplete);
        EXPECT_EQ(sessions[0].partial_count(), 1u);
        // The other holders receive nothing more, so their old messages go only through this call.
        // Message 99 has age 0 and keeps the single used slot.
        store.expire(t0 + partial_lifetime_us);
        EXPECT_EQ(store.used_slots(), 1u);
        EXPECT_EQ(sessions[1].partial_count(), 0u);
    }
    // The holders were destroyed at the end of the block, and that returned the last slot, the one
    // of message 99.
    EXPECT_EQ(store.used_slots(), 0u);
    // One chunk stays for everyday messages; the rest went back to the system.
    EXPECT_LE(store.mapped_bytes(), idle + 128 * 1024 + 4096);
}

}  // namespace
}  // namespace mirantel
