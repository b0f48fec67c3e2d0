#include "generator.h"

#include "random_source.h"

#include <algorithm>
#include <charconv>

namespace {

// The first line holds this value; it is fixed by the task, not derived
// from the range.
constexpr std::uint32_t kHeaderValue = 50;

std::uint32_t draw_candidate() { return draw() % kRangeSize + 1; }

// Both writers stop at `end`: a list that is not a permutation of
// 1..kRangeSize must not write past the buffer.
char* put_number(char* out, char* end, std::uint32_t value)
{
    return std::to_chars(out, end, value).ptr;
}

char* put_text(char* out, const char* end, const char* text)
{
    while (*text != '\0' && out != end) {
        *out++ = *text++;
    }
    return out;
}

}  // namespace

NumberList build_permutation()
{
    NumberList numbers{};
    numbers[0] = draw_candidate();
    std::size_t count = 1;
    while (count < numbers.size()) {
        const std::uint32_t candidate = draw_candidate();
        std::uint32_t* const accepted_end = numbers.data() + count;
        if (std::find(numbers.data(), accepted_end, candidate) == accepted_end) {
            numbers[count++] = candidate;
        }
    }
    return numbers;
}

TestInput format_test_input(const NumberList& numbers)
{
    TestInput bytes{};
    char* out = bytes.data();
    char* const end = bytes.data() + bytes.size();
    out = put_text(put_number(out, end, kHeaderValue), end, "\r\n");
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
        out = put_text(put_number(out, end, numbers[i]), end, " ");
        out = put_text(put_number(out, end, numbers[i + 1]), end, "\r\n");
    }
    return bytes;
}
