/*
 * Holds three implementations of the same byte-region arithmetic, bytewise, ssse3 and avx2, to one
 * slow reference worked out a byte at a time. The parameterised fixture picks the form, skips it
 * when the processor lacks it, and hands its operation table to the test body. Inputs come from
 * seeded pseudo-random blocks, so a test can rebuild the starting contents of a destination from
 * its length and seed after an operation has overwritten it. Results are compared with products
 * looked up in a table made by the scalar field. A last test checks that the dispatcher picks the
 * widest form the processor reports.
 */
#include "linkcoding/gf_region.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "linkcoding/gf256.h"

namespace mirantel::linkcoding::gf {
namespace {

// Lengths 0 to 200 take in each remainder modulo 16 and modulo 32 several times over, so loops
// over whole blocks and the handling of leftover bytes both run.
constexpr std::size_t max_len = 200;

// A region placed flush against the end of its own allocation, at an odd offset from the
// start, so that a vector form reading or writing past n trips the address sanitizer.
class Region {
public:
    // Equal n and seed give equal bytes, which the tests rely on to recreate a destination. The +
    // 1 keeps seed 0 from producing a zero state, which the shifts and XORs below could never
    // leave. With n = 0 there are still three guard bytes, so data() is a valid one-past-the-end
    // pointer.
    Region(std::size_t n, std::uint32_t seed) : block_(new std::uint8_t[n + 3]), n_(n) {
        std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
        for (std::size_t i = 0; i < n + 3; ++i) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            block_[i] = static_cast<std::uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
        }
    }
    std::uint8_t* data() { return block_.get() + 3; }
    // Returns a copy, so a snapshot taken before an operation still holds the old contents
    // afterwards.
    std::vector<std::uint8_t> bytes() const { return {block_.get() + 3, block_.get() + 3 + n_}; }
    // Reads one of the three bytes in front of data(); i must be 0, 1 or 2 for that. A stray write
    // there stays inside the allocation, where the address sanitizer does not see it, so the tests
    // compare these bytes themselves.
    std::uint8_t guard(std::size_t i) const { return block_[i]; }

private:
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t n_;
};

// The reference: one product at a time, from a full product table built with the scalar field.
const std::vector<std::uint8_t>& products() {
    // Built at the first call and then shared by the tests of all forms, so the 65536 scalar
    // products are computed once.
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (unsigned c = 0; c < 256; ++c) {
            for (unsigned x = 0; x < 256; ++x) {
                // Row c holds the products of c with each byte: 2 times 0x80 is at 2 * 256 + 128 =
                // 640.
                t[c * 256 + x] = mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
            }
        }
        return t;
    }();
    return table;
}

// Adds the products to dst, which is taken by value, so the caller's snapshot stays as it was.
// Passing zeros as dst gives the plain product without the accumulation. Each source needs at
// least dst.size() bytes, and coefs at least one entry per source.
std::vector<std::uint8_t> reference_lincomb(std::vector<std::uint8_t> dst,
                                            const std::vector<std::vector<std::uint8_t>>& srcs,
                                            const std::vector<std::uint8_t>& coefs) {
    for (std::size_t j = 0; j < srcs.size(); ++j) {
        const std::uint8_t* row = products().data() + coefs[j] * 256;
        for (std::size_t i = 0; i < dst.size(); ++i) dst[i] ^= row[srcs[j][i]];
    }
    return dst;
}

class RegionForms : public ::testing::TestWithParam<RegionForm> {
protected:
    // A skip in SetUp keeps the test body from running, so instructions the processor lacks are
    // not executed.
    void SetUp() override {
        if (!form_supported(GetParam())) GTEST_SKIP() << "processor lacks this form";
    }
    const RegionOps& ops() const { return region_ops(GetParam()); }
};

TEST_P(RegionForms, SingleSourceOperationsForEveryLengthAndCoefficient) {
    for (std::size_t n = 0; n <= max_len; ++n) {
        // The source depends on n alone and is reused for all 256 coefficients; an operation that
        // wrote to it would break the later comparisons with s.
        Region src(n, 1000 + static_cast<std::uint32_t>(n));
        const auto s = src.bytes();
        for (unsigned c = 0; c < 256; ++c) {
            const auto uc = static_cast<std::uint8_t>(c);
            Region dst(n, static_cast<std::uint32_t>(n * 256 + c));
            const auto d = dst.bytes();
            const auto guards = std::vector<std::uint8_t>{dst.guard(0), dst.guard(1), dst.guard(2)};

            ops().mul_add_region(dst.data(), src.data(), uc, n);
            ASSERT_EQ(dst.bytes(), reference_lincomb(d, {s}, {uc})) << "mul_add n " << n << " c " << c;

            // dst still holds the mul_add result here. The reference starts from zeros, so the
            // check fails if mul_region adds to the old contents instead of replacing them.
            ops().mul_region(dst.data(), src.data(), uc, n);
            ASSERT_EQ(dst.bytes(), reference_lincomb(std::vector<std::uint8_t>(n, 0), {s}, {uc}))
                << "mul n " << n << " c " << c;

            // In place: dst = c*dst, through mul_region and scale_region alike.
            Region again(n, static_cast<std::uint32_t>(n * 256 + c));
            // again has the seed dst had, so it starts out equal to d, and d can serve as the
            // reference source even though dst itself has changed by now.
            ops().mul_region(again.data(), again.data(), uc, n);
            ASSERT_EQ(again.bytes(), reference_lincomb(std::vector<std::uint8_t>(n, 0), {d}, {uc}))
                << "mul in place n " << n << " c " << c;
            Region scaled(n, static_cast<std::uint32_t>(n * 256 + c));
            ops().scale_region(scaled.data(), uc, n);
            // again was checked against the reference just above, so equality with it is enough
            // for scale_region.
            ASSERT_EQ(scaled.bytes(), again.bytes()) << "scale n " << n << " c " << c;

            ASSERT_EQ((std::vector<std::uint8_t>{dst.guard(0), dst.guard(1), dst.guard(2)}), guards);
        }
        Region dst(n, 7);
        auto expected = dst.bytes();
        for (std::size_t i = 0; i < n; ++i) expected[i] ^= s[i];
        ops().xor_region(dst.data(), src.data(), n);
        ASSERT_EQ(dst.bytes(), expected) << "xor n " << n;
    }
}

TEST_P(RegionForms, LinearCombinationsForEveryLength) {
    // 17 sources cross the 16-source groups; over 16 rounds the coefficients take every value,
    // and 0 and 1 appear in every round.
    constexpr std::size_t k = 17;
    for (std::size_t n = 0; n <= max_len; ++n) {
        std::vector<Region> sources;
        std::vector<std::vector<std::uint8_t>> s;
        std::vector<const std::uint8_t*> ptrs;
        for (std::size_t j = 0; j < k; ++j) {
            sources.emplace_back(n, static_cast<std::uint32_t>(n * 31 + j));
            s.push_back(sources.back().bytes());
        }
        for (auto& r : sources) ptrs.push_back(r.data());

        for (unsigned round = 0; round < 16; ++round) {
            std::vector<std::vector<std::uint8_t>> rows(4, std::vector<std::uint8_t>(k));
            for (unsigned r = 0; r < 4; ++r) {
                for (std::size_t j = 0; j < k; ++j) {
                    // round * 16 sets the high half of the byte, while j * 15 steps the low half
                    // through all sixteen values. For round 15, r 3 and j 16 the sum is 240 + 183
                    // + 240 = 663, which the mask cuts to 151.
                    rows[r][j] = static_cast<std::uint8_t>((round * 16 + r * 61 + j * 15) & 0xFF);
                }
                // The two positions are 5 apart modulo 17, so the 1 never overwrites the 0. In
                // round 15, row 3, they are 18 % 17 = 1 and 23 % 17 = 6.
                rows[r][(round + r) % k] = 0;
                rows[r][(round + r + 5) % k] = 1;
            }
            Region dst(n, 77 + round);
            const auto d = dst.bytes();
            ops().lincomb_region(dst.data(), ptrs.data(), rows[0].data(), k, n);
            ASSERT_EQ(dst.bytes(), reference_lincomb(d, s, rows[0])) << "lincomb n " << n << " round " << round;

            std::vector<Region> dsts;
            std::uint8_t* dst_ptrs[4];
            const std::uint8_t* coef_ptrs[4];
            for (unsigned r = 0; r < 4; ++r) dsts.emplace_back(n, 500 + r);
            for (unsigned r = 0; r < 4; ++r) {
                dst_ptrs[r] = dsts[r].data();
                coef_ptrs[r] = rows[r].data();
            }
            ops().lincomb4_region(dst_ptrs, ptrs.data(), coef_ptrs, k, n);
            for (unsigned r = 0; r < 4; ++r) {
                // Same length and seed as dsts[r] had, which brings back the contents from before
                // lincomb4_region added to them.
                Region fresh(n, 500 + r);
                ASSERT_EQ(dsts[r].bytes(), reference_lincomb(fresh.bytes(), s, rows[r]))
                    << "lincomb4 n " << n << " round " << round << " row " << r;
            }
        }

        // One source: the single-source path.
        for (std::uint8_t c : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xA7}}) {
            Region dst(n, 3);
            const auto d = dst.bytes();
            ops().lincomb_region(dst.data(), ptrs.data(), &c, 1, n);
            ASSERT_EQ(dst.bytes(), reference_lincomb(d, {s[0]}, {c})) << "lincomb k 1 n " << n;
        }

        // XOR of 1, 16, 17 and 33 sources (the 32-byte form passes over 16 at a time).
        std::vector<Region> many;
        std::vector<const std::uint8_t*> many_ptrs;
        // j stays below 40, so no two lengths share a seed. Within one length the sources differ
        // too; two equal ones would cancel under XOR and hide a skipped pair.
        for (std::size_t j = 0; j < 33; ++j) many.emplace_back(n, static_cast<std::uint32_t>(9000 + n * 40 + j));
        for (auto& r : many) many_ptrs.push_back(r.data());
        // One source alone, exactly one group of 16, one group plus one, and two groups plus one.
        for (std::size_t count : {1u, 16u, 17u, 33u}) {
            Region dst(n, 11);
            auto expected = dst.bytes();
            for (std::size_t j = 0; j < count; ++j) {
                const auto b = many[j].bytes();
                for (std::size_t i = 0; i < n; ++i) expected[i] ^= b[i];
            }
            ops().xor_regions(dst.data(), many_ptrs.data(), count, n);
            ASSERT_EQ(dst.bytes(), expected) << "xor_regions n " << n << " k " << count;
        }
    }
}

TEST_P(RegionForms, ZeroTestsAndCountsFindEveryNonZeroByte) {
    for (std::size_t n = 0; n <= max_len; ++n) {
        std::vector<std::uint8_t> zero(n, 0);
        // Copy into an exact-size allocation so reads past n are caught.
        auto exact = std::make_unique<std::uint8_t[]>(n + 1);
        // Starts one byte into the block and ends flush with it, so the address is odd and the
        // sanitizer sees a read past n.
        std::uint8_t* p = exact.get() + 1;
        std::memset(p, 0, n);
        ASSERT_TRUE(ops().is_zero_region(p, n)) << n;
        ASSERT_EQ(ops().count_nonzero(p, n), 0u) << n;
        for (std::size_t i = 0; i < n; ++i) {
            // The set bit moves with the index, for example 0x04 at i = 10, so a test that looked
            // at only some bits of a byte would fail.
            p[i] = static_cast<std::uint8_t>(1u << (i % 8));
            ASSERT_FALSE(ops().is_zero_region(p, n)) << n << " at " << i;
            ASSERT_EQ(ops().count_nonzero(p, n), 1u) << n << " at " << i;
            // Cleared again so that the next position is once more the only non-zero byte.
            p[i] = 0;
        }
        for (std::size_t i = 0; i < n; i += 3) p[i] = 0xFF;
        // Indexes 0, 3, 6 and so on are set, which is n / 3 rounded up: for n = 7 three bytes, (7
        // + 2) / 3 = 3, and for n = 0 none.
        ASSERT_EQ(ops().count_nonzero(p, n), (n + 2) / 3) << n;
    }
}

// Checks doubling without the product table. The other tests take their reference from the scalar
// field, so an error shared by the field and the regions would pass them. 0x80 shifts to 0x100,
// XOR 0x1D gives 0x11D, and the cast leaves 0x1D.
TEST_P(RegionForms, ScaleByTwoIsTheShiftForm) {
    std::vector<std::uint8_t> all(256);
    for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
    ops().scale_region(all.data(), 2, all.size());
    for (unsigned b = 0; b < 256; ++b) {
        EXPECT_EQ(all[b], static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1D : 0))) << b;
    }
}

INSTANTIATE_TEST_SUITE_P(AllForms, RegionForms,
                         ::testing::Values(RegionForm::bytewise, RegionForm::ssse3, RegionForm::avx2),
                         [](const ::testing::TestParamInfo<RegionForm>& info) -> std::string {
                             switch (info.param) {
                             case RegionForm::bytewise: return "bytewise";
                             case RegionForm::ssse3: return "ssse3";
                             case RegionForm::avx2: return "avx2";
                             }
                             return "unknown";
                         });

TEST(RegionDispatch, PicksTheWidestSupportedForm) {
    const CpuFeatures& f = cpu_features();
    const RegionForm expected = f.avx2 ? RegionForm::avx2 : f.ssse3 ? RegionForm::ssse3 : RegionForm::bytewise;
    EXPECT_EQ(active_form(), expected);
    // Compares addresses: the active table must be the very object region_ops returns for that
    // form, not an equal copy.
    EXPECT_EQ(&active_ops(), &region_ops(expected));
}

}  // namespace
}  // namespace mirantel::linkcoding::gf
