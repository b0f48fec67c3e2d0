/*
 * Checks the bytes of a generated file from the outside in and gives either its 50 pairs or the
 * first fault. The total size comes first, then the line ends, the number of lines, the header,
 * and last each pair with its range and repeats. Each check relies on the ones before it, so their
 * order also decides which fault is reported.
 */
#include "test_input_reader.h"

#include <array>
#include <cstddef>

namespace {

// The header takes 4 bytes with its CR LF. The numbers 1 to 100 have 9 + 180 + 3 = 192 digits, and
// 50 spaces and 50 CR LFs add 150: 4 + 192 + 150 = 346.
constexpr std::size_t kExpectedSize = 346;
constexpr std::size_t kPairLines = 50;
constexpr int kLargest = 100;

// Splits at CR LF; fails on a CR or LF that is not part of a CR LF, and on
// bytes after the last line end.
bool split_lines(const std::string& bytes, std::vector<std::string>& lines, std::string& error)
{
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            lines.push_back(line);
            line.clear();
            // Passes over the LF, which would otherwise be taken for a lone one.
            ++i;
        } else if (c == '\r' || c == '\n') {
            error = "line " + std::to_string(lines.size() + 1) + ": a CR or LF outside a CR LF";
            return false;
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        error = "bytes after the last line end";
        return false;
    }
    return true;
}

// A number in 1..100 written as plain decimal digits without leading zeros.
bool parse_number(const std::string& text, int& value)
{
    // At most three digits also keeps the value from overflowing.
    if (text.empty() || text.size() > 3 || text[0] == '0') {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= kLargest;
}

bool parse_pair(const std::string& line, std::pair<int, int>& pair)
{
    // Splits at the first space only. A further space lands in the second part, where parse_number
    // rejects it as no digit.
    const std::size_t space = line.find(' ');
    return space != std::string::npos && parse_number(line.substr(0, space), pair.first) &&
           parse_number(line.substr(space + 1), pair.second);
}

}  // namespace

ReadResult read_test_input(const std::string& bytes)
{
    ReadResult result;
    if (bytes.size() != kExpectedSize) {
        result.error = std::to_string(bytes.size()) + " bytes instead of 346";
        return result;
    }
    std::vector<std::string> lines;
    if (!split_lines(bytes, lines, result.error)) {
        return result;
    }
    if (lines.size() != kPairLines + 1) {
        result.error = std::to_string(lines.size()) + " lines instead of 51";
        return result;
    }
    if (lines[0] != "50") {
        result.error = "line 1 is \"" + lines[0] + R"(" instead of "50")";
        return result;
    }
    // One element more than the largest number, so that 100 is a valid index; element 0 stays
    // unused.
    std::array<bool, kLargest + 1> seen{};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::pair<int, int> pair;
        const std::string where = "line " + std::to_string(i + 1);
        if (!parse_pair(lines[i], pair)) {
            result.error = where + " is not two numbers of 1..100: \"" + lines[i] + "\"";
            return result;
        }
        for (const int value : {pair.first, pair.second}) {
            if (seen[static_cast<std::size_t>(value)]) {
                result.error = where + " repeats " + std::to_string(value);
                return result;
            }
            seen[static_cast<std::size_t>(value)] = true;
        }
        // Pairs read before a fault stay in the result, so `error` must be checked first.
        result.pairs.push_back(pair);
    }
    // 100 distinct numbers of 1..100 are all of them.
    return result;
}
