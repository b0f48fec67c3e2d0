#include "generator.h"

#include "random_source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace {

// The first line holds this value; it is fixed by the task, not derived
// from the range.
constexpr std::uint32_t kHeaderValue = 50;

std::uint32_t draw_candidate() { return draw() % kRangeSize + 1; }

// Some libraries leave errno unset on a failed stream call; a reason must
// still be given.
int last_error() { return errno != 0 ? errno : EIO; }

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

int write_test_input(const char* path, const TestInput& bytes)
{
    errno = 0;
    // Binary mode: the line ends are already CR LF, and a text-mode stream
    // would change them on some systems.
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return last_error();
    }
    int error = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        error = last_error();
    }
    // The close flushes the buffer, so this is where a full disk shows when
    // the whole file fits in the buffer.
    if (std::fclose(file) != 0 && error == 0) {
        error = last_error();
    }
    if (error != 0) {
        // Best effort: the write's failure is the one to report.
        (void)std::remove(path);
    }
    return error;
}
