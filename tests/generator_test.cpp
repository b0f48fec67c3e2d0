/*
 * Checks the generator against a second, independent computation of its number sequence and
 * against stored results. replay_draws steps the recurrence by itself and records which numbers
 * appear first, how many draws that took and which draw follows. The tests compare this with
 * build_permutation, and with the text that test_input_for_seed and format_test_input give, mostly
 * parsed back through read_test_input. The tests that count draws rely on the generator's shared
 * state, so seed, build_permutation and draw must run in that order with no other draw in between.
 */
#include "generator.h"

#include "random_source.h"
#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// The sequence the generator must follow, found the plain way and with
// arithmetic of its own, as tests/data/make_pinned.py has it: a 32-bit
// state, each step state * 214013 + 2531011 (mod 2^32), each draw bits 16
// to 30 of it, each number draw % 100 + 1. Draw until every number of 1..100
// has come up, noting each at its first appearance.
struct Replay {
    std::vector<std::uint32_t> first_appearances;
    int draws = 0;
    int repeats = 0;
    std::uint32_t next_draw = 0;  // the draw after the last one taken
};

Replay replay_draws(std::uint32_t seed_value)
{
    // The lambda holds this by reference, so every call carries on from the last. Seed 1 steps to
    // 214013 + 2531011 = 2745024; shifted right by 16 that is 41, and 41 % 100 + 1 gives 42, the
    // first number known_seeds lists for seed 1.
    std::uint32_t state = seed_value;
    const auto next_draw = [&state] {
        state = state * 214013U + 2531011U;
        return (state >> 16U) & 0x7FFFU;
    };
    Replay replay;
    // Indexed by the number itself, 1 to 100, so element 0 stays unused.
    std::array<bool, 101> seen{};
    while (replay.first_appearances.size() < 100) {
        const std::uint32_t number = next_draw() % 100 + 1;
        ++replay.draws;
        if (seen.at(number)) {
            ++replay.repeats;
        } else {
            seen.at(number) = true;
            replay.first_appearances.push_back(number);
        }
    }
    // Taken after the loop and left out of draws, which ends with the draw that brought the
    // hundredth number.
    replay.next_draw = next_draw();
    return replay;
}

struct KnownSeed {
    std::uint32_t seed_value;
    Pairs lines_2_to_6;
    Pairs lines_49_to_51;
    int draws;
    int discarded;
};

const std::vector<KnownSeed>& known_seeds()
{
    static const std::vector<KnownSeed> seeds = {
        {1,
         {{42, 68}, {35, 1}, {70, 25}, {79, 59}, {63, 65}},
         {{76, 33}, {26, 61}, {64, 66}},
         483,
         383},
        {0,
         {{39, 20}, {38, 56}, {98, 66}, {86, 51}, {13, 54}},
         {{19, 9}, {90, 16}, {93, 10}},
         297,
         197},
    };
    return seeds;
}

TEST(Generator, KnownSeedsGiveKnownLines)
{
    for (const KnownSeed& known : known_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(known.seed_value));
        const ReadResult file = read_test_input(test_input_for_seed(known.seed_value));
        // Fatal, because the iterator arithmetic below needs at least five pairs.
        ASSERT_EQ(file.error, "");
        EXPECT_EQ(Pairs(file.pairs.begin(), file.pairs.begin() + 5), known.lines_2_to_6);
        EXPECT_EQ(Pairs(file.pairs.end() - 3, file.pairs.end()), known.lines_49_to_51);
    }
}

TEST(Generator, KnownSeedsConsumeKnownDraws)
{
    for (const KnownSeed& known : known_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(known.seed_value));
        seed(known.seed_value);
        build_permutation();

        const Replay replay = replay_draws(known.seed_value);
        EXPECT_EQ(replay.draws, known.draws);
        EXPECT_EQ(replay.repeats, known.discarded);
        // draw() continues from where build_permutation stopped, so a build that took one draw
        // more or fewer would show here; the replay in between has its own state and does not
        // disturb it.
        EXPECT_EQ(draw(), replay.next_draw)
            << "the build did not take exactly " << known.draws << " draws";
    }
}

TEST(Generator, PinnedSeedsGiveTheirPinnedFiles)
{
    for (const PinnedSeed& pinned : pinned_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(pinned.seed_value) + ", " + pinned.fixture_name);
        const std::string bytes = read_bytes(fixture(pinned.fixture_name));
        // Checks the fixture itself first, so that a damaged one is not taken for a wrong
        // generator.
        ASSERT_EQ(bytes.size(), kTestInputSize);
        EXPECT_EQ(test_input_for_seed(pinned.seed_value), bytes);
    }
}

std::vector<std::uint32_t> sweep_seeds()
{
    // Both sides of the 32-bit sign boundary and the top of the range, where signed or narrower
    // arithmetic would go wrong; small seeds follow.
    std::vector<std::uint32_t> seeds = {0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFEU,
                                        0xFFFFFFFFU, 1766361600U, 4102444800U};
    for (std::uint32_t value = 0; value < 2000; ++value) {
        seeds.push_back(value);
    }
    return seeds;
}

TEST(Generator, EverySeedGivesAWellFormedFile)
{
    for (const std::uint32_t value : sweep_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(value));
        const ReadResult file = read_test_input(test_input_for_seed(value));
        ASSERT_EQ(file.error, "");
        EXPECT_EQ(static_cast<std::uint32_t>(file.pairs[0].first),
                  replay_draws(value).first_appearances.front())
            << "slot 0 must hold the first draw's number";
    }
}

TEST(Generator, ListIsTheFirstAppearancesOfTheDraws)
{
    for (const std::uint32_t value : sweep_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(value));
        seed(value);
        const NumberList numbers = build_permutation();

        const Replay replay = replay_draws(value);
        ASSERT_EQ(std::vector<std::uint32_t>(numbers.begin(), numbers.end()),
                  replay.first_appearances);
        ASSERT_EQ(draw(), replay.next_draw) << "every candidate must cost exactly one draw";
    }
}

TEST(Generator, PairsAreNeighbouringSlots)
{
    NumberList numbers{};
    // Slot i holds 100 - i, so the list runs 100, 99, down to 1, and each pair shows which two
    // slots it came from: slots 2 and 3 give 98 and 97.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        numbers[i] = static_cast<std::uint32_t>(numbers.size() - i);
    }
    const TestInput bytes = format_test_input(numbers);
    const ReadResult file = read_test_input(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.pairs.front(), std::make_pair(100, 99));
    EXPECT_EQ(file.pairs[1], std::make_pair(98, 97));
    EXPECT_EQ(file.pairs.back(), std::make_pair(2, 1));
}

// Only the generator's permutations fill the buffer exactly; any other list
// must be cut short at its end, not written past it.
TEST(Generator, ALongerListIsCutAtTheBufferEnd)
{
    // Not a permutation: with every number three digits long, the full text is 4 + 50 * 9 = 454
    // bytes, against 346 for a permutation of 1 to 100.
    NumberList numbers{};
    numbers.fill(100);
    const TestInput bytes = format_test_input(numbers);
    std::string untruncated = "50\r\n";
    for (int line = 0; line < 50; ++line) {
        untruncated += "100 100\r\n";
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), untruncated.substr(0, kTestInputSize));
}

}  // namespace
