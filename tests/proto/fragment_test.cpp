// Cutting control payloads into fragments and putting them back together on one session.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "proto/control.h"
#include "proto/fragment.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Times passed to take are in microseconds.
constexpr std::int64_t t0 = 1'000'000'000;

// Byte i is seed + 7i modulo 256, a pattern that repeats only every 256 bytes. Since 1100 is not a
// multiple of 256, swapped or shifted fragments change the joined result. The first byte is then
// set to a real control type so that the payload counts as validly framed. n must be at least 1.
Bytes payload(std::size_t n, std::uint8_t seed = 1) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
    p[0] = static_cast<std::uint8_t>(ControlType::Commit);
    return p;
}

// Builds a fragment by hand: marker, 4-byte big-endian id, index, total, then the data from byte 7
// on. Nothing is checked, so tests can make headers and lengths that fragment_control would not
// produce.
Bytes fragment(std::uint32_t id, std::uint8_t index, std::uint8_t total, Bytes data) {
    Bytes f(fragment_header_len + data.size());
    f[0] = fragment_marker;
    store_be32(f.data() + 1, id);
    f[5] = index;
    f[6] = total;
    std::copy(data.begin(), data.end(), f.begin() + fragment_header_len);
    return f;
}

// Reports a failed cut without stopping the test and returns an empty list, so callers have to
// check the number of parts before indexing into them.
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
    // A payload of up to 1100 bytes travels whole, with no header. Above that, each fragment
    // carries up to 1100 data bytes behind a 7-byte header: 1101 bytes become 1100 + 7 = 1107 and
    // 1 + 7 = 8. The largest payload is 36 * 1100 = 39600.
    const std::vector<Row> rows = {
        {1, {1}},
        {1100, {1100}},
        {1101, {1107, 8}},
        {2200, {1107, 1107}},
        {39600, std::vector<std::size_t>(36, 1107)},
        {max_commit_len, [] {
             std::vector<std::size_t> v(33, 1107);
             // The last of the 33 fragments holds its header plus whatever the 32 full ones leave
             // over.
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
        // A single part has no fragment header, so it must equal the payload itself and the header
        // checks below do not apply.
        if (parts.size() == 1) {
            EXPECT_EQ(parts[0], p);
            continue;
        }
        Bytes joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The id 0x01020304 has four different bytes, so a wrong byte order shows up here.
            const Bytes expected_header = {0xFE, 1, 2, 3, 4, static_cast<std::uint8_t>(i),
                                           static_cast<std::uint8_t>(parts.size())};
            EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), parts[i].begin()));
            joined.insert(joined.end(), parts[i].begin() + 7, parts[i].end());
        }
        EXPECT_EQ(joined, p);
    }
}

TEST(FragmentControl, RefusesBadFramingAndOversize) {
    // A payload starting with FE is refused because that byte marks a fragment, and the receiver
    // could not tell the two apart. 39601 bytes is one more than 36 fragments can hold.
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

TEST(Reassembly, WholeMessagePassesThroughUntouched) {
    Reassembly r;
    const Bytes p = payload(1100);
    const auto out = r.take(p, t0);
    ASSERT_TRUE(out);
    // Comparing pointers shows that the result is a view of the caller's own buffer, not a copy.
    // It is valid only as long as that buffer is.
    EXPECT_EQ(out->data(), p.data());
    EXPECT_EQ(out->size(), p.size());
}

TEST(Reassembly, AnyArrivalOrderGivesTheSamePayload) {
    const Bytes p = payload(2500);
    const auto parts = cut(9, p);
    ASSERT_EQ(parts.size(), 3u);
    // 2500 bytes split into 1100, 1100 and 300. The orders place the short last fragment at the
    // end, at the start and in the middle, so its position cannot depend on when it arrives.
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        Reassembly r;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto out = r.take(parts[order[k]], t0 + static_cast<std::int64_t>(k));
            ASSERT_TRUE(out);
            if (k + 1 < order.size()) {
                // Success with an empty view means that the fragment was accepted but the message
                // is still incomplete. Callers must tell this apart from an error.
                EXPECT_TRUE(out->empty());
                EXPECT_EQ(r.partial_count(), 1u);
            } else {
                EXPECT_EQ(Bytes(out->begin(), out->end()), p);
                // Completing the message removes its entry, which frees the place for another id.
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
    // Feeds the fragments backwards, from index 32 to 0, so the message completes only at index 0.
    // The decrement sits in the condition because i is unsigned and could never fall below zero.
    for (std::size_t i = parts.size(); i-- > 0;) {
        const auto out = r.take(parts[i], t0);
        ASSERT_TRUE(out);
        if (i != 0) EXPECT_TRUE(out->empty());
        else EXPECT_EQ(Bytes(out->begin(), out->end()), p);
    }
}

TEST(Reassembly, MalformedFragmentsAreRefused) {
    struct Row {
        std::string name;
        Bytes plaintext;
        const char* error;
    };
    // A fragment needs 1 to 1100 data bytes, a total of 2 to 36 and an index below the total. The
    // rows step just outside each limit; a total of 1 is refused because such a message would
    // travel whole.
    const std::vector<Row> rows = {
        {"empty", {}, "empty control payload"},
        {"header only (7 bytes)", fragment(1, 0, 2, {}), "bad control fragment length"},
        {"1101 data bytes", fragment(1, 0, 2, Bytes(1101, 1)), "bad control fragment length"},
        {"total 1", fragment(1, 0, 1, {1}), "bad control fragment index/total"},
        {"total 0", fragment(1, 0, 0, {1}), "bad control fragment index/total"},
        {"total 37", fragment(1, 0, 37, {1}), "bad control fragment index/total"},
        {"index = total", fragment(1, 5, 5, {1}), "bad control fragment index/total"},
    };
    for (const Row& row : rows) {
        Reassembly r;
        const auto out = r.take(row.plaintext, t0);
        ASSERT_FALSE(out) << row.name;
        EXPECT_EQ(out.error(), ProtocolError::invalid_wire(row.error)) << row.name;
        // A refused first fragment must not leave an entry behind that takes up one of the few
        // places.
        EXPECT_EQ(r.partial_count(), 0u) << row.name;
    }
    Reassembly r;
    EXPECT_TRUE(r.take(fragment(1, 0, 2, {1}), t0));                // 8 bytes: the shortest fragment
    EXPECT_TRUE(r.take(fragment(2, 35, 36, Bytes(1100, 1)), t0));   // 1107 bytes, last index
}

TEST(Reassembly, MismatchedTotalAndConflictingDuplicateKeepTheEntry) {
    Reassembly r;
    ASSERT_TRUE(r.take(fragment(5, 0, 3, {1, 2}), t0));
    // The first fragment fixed the total for id 5 at 3, so a later claim of 4 is an error even
    // though index 1 is still free.
    const auto mismatch = r.take(fragment(5, 1, 4, {3}), t0);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), ProtocolError::invalid_wire("mismatched fragment total"));
    const auto conflict = r.take(fragment(5, 0, 3, {1, 9}), t0);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), ProtocolError::invalid_wire("conflicting duplicate control fragment"));
    // The first two bytes match the stored fragment and only the length differs, so comparing just
    // the common prefix would miss this conflict.
    const auto longer = r.take(fragment(5, 0, 3, {1, 2, 3}), t0);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), ProtocolError::invalid_wire("conflicting duplicate control fragment"));

    // An identical duplicate is ignored, and the message still completes from what was kept.
    auto dup = r.take(fragment(5, 0, 3, {1, 2}), t0);
    ASSERT_TRUE(dup);
    EXPECT_TRUE(dup->empty());
    ASSERT_TRUE(r.take(fragment(5, 2, 3, {5}), t0));
    const auto done = r.take(fragment(5, 1, 3, {3, 4}), t0);
    ASSERT_TRUE(done);
    // Index 2 arrived before index 1, yet the data is joined by index.
    EXPECT_EQ(Bytes(done->begin(), done->end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(Reassembly, FifthMessageEvictsTheOldestSmallerIdOnTies) {
    Reassembly r;
    // Ids 40 and 10 share the oldest time; 10 goes first, then 40.
    ASSERT_TRUE(r.take(fragment(40, 0, 2, {4}), t0));
    // Id 10 arrives after 40 with the same timestamp, so evicting it first shows that ties go by
    // id and not by order of arrival.
    ASSERT_TRUE(r.take(fragment(10, 0, 2, {1}), t0));
    ASSERT_TRUE(r.take(fragment(20, 0, 2, {2}), t0 + 1));
    ASSERT_TRUE(r.take(fragment(30, 0, 2, {3}), t0 + 2));
    // Four incomplete messages are the limit, so this fifth id pushes one out and the count stays
    // at 4.
    ASSERT_TRUE(r.take(fragment(50, 0, 2, {5}), t0 + 3));
    EXPECT_EQ(r.partial_count(), 4u);
    // 10 was evicted: its second fragment starts a new, incomplete entry (evicting 40).
    auto again = r.take(fragment(10, 1, 2, {1}), t0 + 4);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    // 20 survived both evictions and completes.
    auto twenty = r.take(fragment(20, 1, 2, {2}), t0 + 5);
    ASSERT_TRUE(twenty);
    EXPECT_EQ(Bytes(twenty->begin(), twenty->end()), (Bytes{2, 2}));
    // 40 is gone too.
    auto forty = r.take(fragment(40, 1, 2, {4}), t0 + 6);
    // Completing 20 left three entries, so this fragment evicts nothing. The empty result shows
    // that the first half of 40 was lost earlier.
    ASSERT_TRUE(forty);
    EXPECT_TRUE(forty->empty());
}

TEST(Reassembly, IncompleteMessagesExpireAfterTenSeconds) {
    // An entry expires once its age reaches the lifetime, not only after passing it.
    const std::vector<std::pair<std::int64_t, bool>> rows = {
        {partial_lifetime_us - 1, true},   // one microsecond short: the first fragment is still held
        {partial_lifetime_us, false},      // 10 s on the dot: dropped, the second fragment starts over
    };
    for (const auto& [later, completes] : rows) {
        Reassembly r;
        ASSERT_TRUE(r.take(fragment(3, 0, 2, {1}), t0));
        const auto out = r.take(fragment(3, 1, 2, {2}), t0 + later);
        ASSERT_TRUE(out);
        // Expiry is not an error: the late fragment is accepted as the start of a new message, so
        // the only sign is an empty result.
        EXPECT_EQ(out->empty(), !completes) << later;
    }
}

TEST(Reassembly, WorstCaseMemoryStaysNearTheBound) {
    Reassembly r;
    // Four messages of 36 slots, each one fragment short of completion.
    for (std::uint32_t id = 1; id <= 4; ++id) {
        // Sends indices 0 to 34 of 36, so no message completes and all the data stays held.
        for (std::uint8_t i = 0; i < 35; ++i) ASSERT_TRUE(r.take(fragment(id, i, 36, Bytes(1100, i)), t0));
    }
    EXPECT_EQ(r.partial_count(), 4u);
    const std::size_t data = 4 * 35 * 1100;
    // The data sent is 4 * 35 * 1100 = 154000 bytes, the least that can be held. The upper limit
    // of 158400 + 8192 = 166592 leaves room for the missing slots too, so reserving every slot at
    // full size would still pass.
    EXPECT_GE(r.held_bytes(), data);
    EXPECT_LT(r.held_bytes(), 4 * 36 * 1100 + 8 * 1024);   // slot data plus a few kB of bookkeeping
}

}  // namespace
}  // namespace mirantel
