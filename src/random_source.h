#ifndef KIVGEN_RANDOM_SOURCE_H
#define KIVGEN_RANDOM_SOURCE_H

#include <cstdint>

// A linear congruential generator with one process-wide 32-bit state word
// (1 until the first seed) that yields 15-bit draws.

// Sets the state word to `value`.
void seed(std::uint32_t value);

// Advances the state word once and returns its bits 16 to 30: 0..32767.
std::uint32_t draw();

#endif
