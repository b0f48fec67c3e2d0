#include "random_source.h"

namespace {

constexpr std::uint32_t kMultiplier = 214013;
constexpr std::uint32_t kIncrement = 2531011;
// A draw is bits 16 to 30 of the state: the top bit never shows.
constexpr unsigned kDrawShift = 16;
constexpr std::uint32_t kDrawMask = 0x7FFF;

std::uint32_t state = 1;

}  // namespace

void seed(std::uint32_t value) { state = value; }

std::uint32_t draw()
{
    // Unsigned 32-bit arithmetic wraps, which is the mod 2^32 step.
    state = state * kMultiplier + kIncrement;
    return (state >> kDrawShift) & kDrawMask;
}
