// Runs in a process of its own: the state word is process-wide, and any
// other test that seeds it would hide its starting value.

#include "random_source.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(RandomSourceUnseeded, DrawsAreThoseOfSeedOne)
{
    for (const std::uint32_t expected : {41U, 18467U, 6334U, 26500U, 19169U, 15724U}) {
        EXPECT_EQ(draw(), expected);
    }
}

}  // namespace
