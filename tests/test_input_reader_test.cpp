// The reader is the judge of every other test's files, so it is shown to
// reject each kind of fault on its own.

#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The pinned file with the first `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to)
{
    // Replacements of equal length keep the file at 346 bytes, which lets the fault get past the
    // size check to the one meant for it.
    std::string bytes = pinned_bytes();
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return bytes.replace(at, from.size(), to);
}

TEST(TestInputReader, AcceptsThePinnedFile)
{
    const ReadResult file = read_test_input(pinned_bytes());
    EXPECT_EQ(file.error, "");
    EXPECT_EQ(file.pairs.size(), 50U);
}

// `error_part` need only occur somewhere in the reader's message.
struct Fault {
    const char* name;
    std::string bytes;
    const char* error_part;
};

TEST(TestInputReader, RejectsEachFault)
{
    std::string bare_lf = pinned_bytes();
    for (std::size_t at = bare_lf.find("\r\n"); at != std::string::npos;
         at = bare_lf.find("\r\n")) {
        // Drops the CR and keeps the LF. Each turn removes one CR LF, so the search ends.
        bare_lf.erase(at, 1);
    }
    std::string no_last_line_end = pinned_bytes();
    no_last_line_end.resize(no_last_line_end.size() - 2);

    const std::vector<Fault> faults = {
        {"empty", "", "0 bytes"},
        {"bare LF line ends", bare_lf, "bytes instead of 346"},
        {"CR CR LF line ends", edited("\r\n", "\r\r\n"), "bytes instead of 346"},
        {"no last line end", no_last_line_end, "bytes instead of 346"},
        {"a byte after the last line end", edited("64 66\r\n", "64 6\r\n6"),
         "after the last line end"},
        {"LF CR line end", edited("50\r\n", "50\n\r"), "CR or LF outside"},
        {"lone CR", edited("42 68\r\n", "42 68\rx"), "CR or LF outside"},
        {"an extra line", edited("100", "10").replace(6, 1, "\r\n"), "52 lines"},
        {"wrong header", edited("50\r\n", "51\r\n"), "line 1"},
        {"no space", edited("42 68", "42+68"), "line 2 is not two numbers"},
        {"leading zero", edited("35 1\r\n", "3 01\r\n"), "line 3 is not two numbers"},
        {"zero", edited("35 1\r\n", "35 0\r\n"), "line 3 is not two numbers"},
        {"trailing space", edited("70 25\r\n", "70 2 \r\n"), "line 4 is not two numbers"},
        {"above the range", edited("100", "101"), "is not two numbers"},
        {"a repeat", edited("42 68", "68 68"), "line 2 repeats 68"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // An accepted file has an empty error, in which no part is found, so wrongly accepting a
        // fault fails here too.
        EXPECT_NE(read_test_input(fault.bytes).error.find(fault.error_part), std::string::npos)
            << read_test_input(fault.bytes).error;
    }
}

}  // namespace
