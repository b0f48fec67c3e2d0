#ifndef KIVGEN_GENERATOR_H
#define KIVGEN_GENERATOR_H

#include <array>
#include <cstddef>
#include <cstdint>

// The numbers of the test input are a permutation of 1..kRangeSize.
constexpr std::uint32_t kRangeSize = 100;

// "50" and CR LF, then 50 pair lines: 9 one-digit, 90 two-digit and one
// three-digit number, 50 spaces and 50 line ends.
constexpr std::size_t kTestInputSize = 4 + 9 + 90 * 2 + 3 + 50 + 50 * 2;

using NumberList = std::array<std::uint32_t, kRangeSize>;
using TestInput = std::array<char, kTestInputSize>;

// Draws from the random source until every number of 1..kRangeSize has come
// up, and returns them in the order in which each first came up.
NumberList build_permutation();

// The file's bytes: the header line, then the list as pairs of neighbouring
// slots, one pair a line, every line ending in CR LF.
TestInput format_test_input(const NumberList& numbers);

#endif
