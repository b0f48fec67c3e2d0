#include "random_source.h"

namespace {

std::uint32_t state = 1;

}  // namespace

void seed(std::uint32_t value) { state = value; }

std::uint32_t draw()
{
    // Unsigned 32-bit arithmetic wraps, which is the mod 2^32 step.
    state = state * 214013U + 2531011U;
    return (state >> 16U) & 0x7FFFU;
}
