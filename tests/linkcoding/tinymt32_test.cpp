/*
 * Checks the TinyMT32 generator and the coding coefficients drawn from it against recorded outputs
 * and against each other. The generator tests compare the parameters and three forms of output
 * with a JSON vector file, then probe how an all-zero state is handled. The coefficient tests
 * replay the same recorded outputs through a small model of the generation rules and compare the
 * result with the real function for key 1. The rest covers refused arguments, full density and the
 * agreement of the four-row form with four single calls.
 */
#include "linkcoding/tinymt32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "linkcoding/coefficients.h"
#include "tests/support/vectors.h"

namespace mirantel::linkcoding {
namespace {

// Joins the outputs of the vectors recorded for one function, in file order. The checks are
// non-fatal, so an unknown name fails the count of 50 and returns an empty list.
std::vector<std::uint32_t> published(const std::string& function) {
    std::vector<std::uint32_t> out;
    const auto doc = test::load_vectors("tinymt32.json");
    for (const auto& v : doc["vectors"]) {
        if (v["function"] == function) {
            EXPECT_EQ(v["seed"].get<int>(), 1);
            for (const auto& x : v["outputs"]) out.push_back(x.get<std::uint32_t>());
        }
    }
    EXPECT_EQ(out.size(), 50u) << function;
    return out;
}

TEST(TinyMt32, ParametersMatchPublishedSet) {
    const auto doc = test::load_vectors("tinymt32.json");
    // The file holds the parameters as hexadecimal text, hence base 16.
    EXPECT_EQ(std::stoul(doc["params"]["mat1"].get<std::string>(), nullptr, 16), TinyMt32::mat1);
    EXPECT_EQ(std::stoul(doc["params"]["mat2"].get<std::string>(), nullptr, 16), TinyMt32::mat2);
    EXPECT_EQ(std::stoul(doc["params"]["tmat"].get<std::string>(), nullptr, 16), TinyMt32::tmat);
}

TEST(TinyMt32, PublishedSequencesForSeedOne) {
    struct Case {
        const char* function;
        std::uint32_t (TinyMt32::*draw)();
    };
    for (const Case& c : {Case{"tinymt32_generate_uint32", &TinyMt32::next},
                          Case{"tinymt32_rand256", &TinyMt32::rand256},
                          Case{"tinymt32_rand16", &TinyMt32::rand16}}) {
        const auto expected = published(c.function);
        // Each function gets a fresh generator, because each recorded sequence starts at the seed
        // and every draw moves the state on.
        TinyMt32 g(1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((g.*c.draw)(), expected[i]) << c.function << " output " << i;
        }
    }
}

TEST(TinyMt32, AllZeroStateFallsBackToTiny) {
    const std::uint32_t tiny[4] = {84, 73, 78, 89};
    // Bit 31 of word 0 is not part of the state test.
    for (std::uint32_t word0 : {0u, 0x80000000u}) {
        // With word0 = 0x80000000 the stored state is not all zero, yet it must still give the
        // fallback's outputs.
        const std::uint32_t zero[4] = {word0, 0, 0, 0};
        TinyMt32 fallback = TinyMt32::from_state(zero);
        TinyMt32 reference = TinyMt32::from_state(tiny);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(fallback.next(), reference.next()) << word0;
        EXPECT_NE(TinyMt32::from_state(zero).next(), 0u);
    }
    // A state with any other bit set is kept as it is.
    const std::uint32_t one[4] = {0, 0, 0, 1};
    EXPECT_NE(TinyMt32::from_state(one).next(), TinyMt32::from_state(tiny).next());
}

// Coefficients replayed from the published seed-1 outputs, following the generation rules.
std::vector<std::uint8_t> expected_coefficients(const std::vector<std::uint32_t>& outputs, std::uint8_t dt,
                                                std::uint8_t m, std::size_t count) {
    // The caller must supply enough outputs, as at() throws once they run out. Twenty coefficients
    // take at most two draws each, 40 of the 50, which leaves ten for redrawn zero bytes.
    std::vector<std::uint8_t> coefs;
    std::size_t next = 0;
    auto draw = [&] { return outputs.at(next++); };
    while (coefs.size() < count) {
        if (m == 1) {
            // One draw gives one binary coefficient. With dt 7 a low nibble of 0 to 7 gives 1 and
            // 8 to 15 gives 0, so the density is (dt + 1) / 16.
            coefs.push_back((draw() & 0xF) <= dt ? 1 : 0);
        } else if (dt == 15 || (draw() & 0xF) <= dt) {
            // At dt 15 the short-circuit skips the density draw; taking one anyway would shift the
            // coefficients that follow. A zero byte is redrawn, so a coefficient that passed the
            // density test is never 0.
            std::uint32_t v;
            do {
                v = draw() & 0xFF;
            } while (v == 0);
            coefs.push_back(static_cast<std::uint8_t>(v));
        } else {
            coefs.push_back(0);
        }
    }
    return coefs;
}

TEST(CodingCoefficients, KeyOneFollowsPublishedSequence) {
    const auto outputs = published("tinymt32_generate_uint32");
    struct Case {
        std::uint8_t dt, m;
    };
    for (const Case& c : {Case{15, 8}, Case{7, 8}, Case{0, 8}, Case{7, 1}, Case{0, 1}, Case{14, 1}}) {
        const std::size_t count = 20;
        // The filler is not zero, so a zero coefficient that was never stored shows up as 0xEE.
        std::vector<std::uint8_t> coefs(count, 0xEE);
        ASSERT_EQ(generate_coding_coefficients(1, coefs.data(), count, c.dt, c.m), 0);
        EXPECT_EQ(coefs, expected_coefficients(outputs, c.dt, c.m, count)) << "dt " << int(c.dt) << " m " << int(c.m);
    }
}

TEST(CodingCoefficients, GfTwoWithFullDensityIsAllOnes) {
    std::vector<std::uint8_t> coefs(100, 0);
    ASSERT_EQ(generate_coding_coefficients(12345, coefs.data(), coefs.size(), 15, 1), 0);
    EXPECT_EQ(coefs, std::vector<std::uint8_t>(100, 1));
}

TEST(CodingCoefficients, RefusedArguments) {
    std::uint8_t coefs[4] = {9, 9, 9, 9};
    struct Case {
        const char* name;
        std::uint8_t* out;
        std::size_t count;
        std::uint8_t dt, m;
        std::int32_t status;
    };
    // A null output is refused with count 1 but accepted with count 0, where there is nothing to
    // store.
    const Case cases[] = {
        {"dt 16", coefs, 4, 16, 8, -1},
        {"dt 255", coefs, 4, 255, 1, -1},
        {"m 4", coefs, 4, 15, 4, -1},
        {"m 0", coefs, 4, 15, 0, -1},
        {"null with count", nullptr, 1, 15, 8, -1},
        {"null with count 0", nullptr, 0, 15, 8, 0},
        {"count 0", coefs, 0, 15, 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(generate_coding_coefficients(7, c.out, c.count, c.dt, c.m), c.status) << c.name;
        // The four rows can share one buffer here because no case may write to it.
        std::uint8_t* rows[4] = {c.out, c.out, c.out, c.out};
        EXPECT_EQ(generate_coding_coefficients4(7, rows, c.count, c.dt, c.m), c.status) << c.name;
        EXPECT_EQ(std::memcmp(coefs, "\x09\x09\x09\x09", 4), 0) << c.name << ": nothing written";
    }
}

TEST(CodingCoefficients, FullDensityGf256HasNoZeroCoefficient) {
    std::vector<std::uint8_t> coefs(300);
    // The step of 97 visits 676 keys. At 300 coefficients each that is 202,800 values, of which
    // about 790 would be zero if zero bytes were not redrawn.
    for (unsigned key = 0; key < 65536; key += 97) {
        ASSERT_EQ(generate_coding_coefficients(static_cast<std::uint16_t>(key), coefs.data(), coefs.size(), 15, 8), 0);
        for (auto c : coefs) ASSERT_NE(c, 0) << "key " << key;
    }
}

TEST(CodingCoefficients, FourRowFormEqualsFourCalls) {
    for (std::uint8_t m : {std::uint8_t{1}, std::uint8_t{8}}) {
        for (std::uint8_t dt : {std::uint8_t{0}, std::uint8_t{5}, std::uint8_t{14}, std::uint8_t{15}}) {
            for (unsigned key : {0u, 1u, 1000u, 65533u, 65534u, 65535u}) {
                const std::size_t count = 37;
                std::vector<std::uint8_t> block(4 * count);
                std::uint8_t* rows[4] = {&block[0], &block[count], &block[2 * count], &block[3 * count]};
                ASSERT_EQ(generate_coding_coefficients4(static_cast<std::uint16_t>(key), rows, count, dt, m), 0);
                for (unsigned r = 0; r < 4; ++r) {
                    std::vector<std::uint8_t> single(count);
                    // Row r uses key + r modulo 65536, and the cast makes the same wrap: for key
                    // 65535 the rows use 65535, 0, 1 and 2.
                    ASSERT_EQ(generate_coding_coefficients(static_cast<std::uint16_t>(key + r), single.data(), count,
                                                           dt, m),
                              0);
                    EXPECT_EQ(std::vector<std::uint8_t>(rows[r], rows[r] + count), single)
                        << "m " << int(m) << " dt " << int(dt) << " key " << key << " row " << r;
                }
            }
        }
    }
}

}  // namespace
}  // namespace mirantel::linkcoding
