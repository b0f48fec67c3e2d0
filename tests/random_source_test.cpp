#include "random_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

struct KnownDraws {
    std::uint32_t seed_value;
    std::array<std::uint32_t, 6> first_draws;
};

TEST(RandomSource, KnownSeedsGiveKnownDraws)
{
    // From tests/data/make_pinned.py. The higher seeds set bits 16, 24 and
    // 30, which a seed cut short would lose.
    const std::array<KnownDraws, 6> cases = {{
        {1, {41, 18467, 6334, 26500, 19169, 15724}},
        {0, {38, 7719, 21238, 2437, 8855, 11797}},
        {65536U, {17443, 1584, 32475, 22998, 13732, 26862}},
        {16777217U, {32041, 20771, 32190, 14468, 22497, 5740}},
        {1073754169U, {23968, 2780, 9411, 5741, 22212, 7021}},
        {2147483647U, {35, 29739, 3374, 11141, 31308, 7870}},
    }};
    for (const KnownDraws& known : cases) {
        SCOPED_TRACE("seed " + std::to_string(known.seed_value));
        seed(known.seed_value);
        for (const std::uint32_t expected : known.first_draws) {
            EXPECT_EQ(draw(), expected);
        }
    }
}

TEST(RandomSource, ReseedingRestartsTheSequence)
{
    seed(12345);
    const std::uint32_t first = draw();
    const std::uint32_t second = draw();
    seed(12345);
    EXPECT_EQ(draw(), first);
    EXPECT_EQ(draw(), second);
}

// A draw that leaked bit 31 of the state, or lost a low bit, would show
// within this many draws.
TEST(RandomSource, DrawsCoverExactlyZeroTo32767)
{
    for (const std::uint32_t value : {0U, 1U, 0x80000000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE("seed " + std::to_string(value));
        seed(value);
        std::uint32_t lowest = draw();
        std::uint32_t highest = lowest;
        for (int i = 0; i < 1'000'000; ++i) {
            const std::uint32_t r = draw();
            lowest = std::min(lowest, r);
            highest = std::max(highest, r);
        }
        EXPECT_EQ(lowest, 0U);
        EXPECT_EQ(highest, 32767U);
    }
}

}  // namespace
