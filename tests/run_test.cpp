// The run as the tool does it, driven with a given clock reading in a
// directory of its own.

#include "run.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

struct RunOutcome {
    int status;
    std::string err;
};

// Runs the tool's run in `directory`. It writes through the system's own
// calls, so a write loop that never ends would fill the disk: the run goes
// under the tests' file-size limit. The diagnostics go to a file of the
// test's own, in binary mode so that their bytes are compared as written.
RunOutcome run_in(const fs::path& directory, std::time_t clock_reading)
{
    const ScratchDir scratch;
    const fs::path diagnostics_file = scratch.path() / "diagnostics";
    std::FILE* const diagnostics = std::fopen(diagnostics_file.string().c_str(), "wb");
    if (diagnostics == nullptr) {
        ADD_FAILURE() << "cannot create " << diagnostics_file;
        return {-1, ""};
    }
    int status = -1;
    {
        const FileSizeLimit limit;
        const InDirectory in(directory);
        status = run(clock_reading, diagnostics);
    }
    EXPECT_EQ(std::fclose(diagnostics), 0);
    return {status, read_bytes(diagnostics_file)};
}

struct Clock {
    const char* name;
    long long seconds;  // since 1970-01-01 00:00:00 UTC
    std::uint32_t seed;
};

void PrintTo(const Clock& clock, std::ostream* out) { *out << clock.name; }

class RunAtClock : public testing::TestWithParam<Clock> {};

// Fails for a reading cut to 31 bits, which no file can show: bit 31 of the
// state never reaches a draw, so seeds that differ only there give the same
// file.
TEST_P(RunAtClock, SeedIsTheSecondsModulo2To32)
{
    const Clock& clock = GetParam();
    if (clock.seconds > std::numeric_limits<std::time_t>::max()) {
        GTEST_SKIP() << "time_t cannot hold " << clock.seconds << " here";
    }
    EXPECT_EQ(seed_for_clock(static_cast<std::time_t>(clock.seconds)), clock.seed);
}

TEST_P(RunAtClock, WritesTheFileOfItsSeed)
{
    const Clock& clock = GetParam();
    if (clock.seconds > std::numeric_limits<std::time_t>::max()) {
        GTEST_SKIP() << "time_t cannot hold " << clock.seconds << " here";
    }
    const ScratchDir dir;

    const RunOutcome outcome = run_in(dir.path(), static_cast<std::time_t>(clock.seconds));

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const auto pinned = pinned_file_for_seed(clock.seed);
    ASSERT_TRUE(pinned) << "no pinned file for seed " << clock.seed;
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), read_bytes(*pinned));
    // However far the given clock lies from the system's, the file's time
    // is in its second, the whole one, not the seed.
    const std::optional<FileTime> modified = modification_time(dir.path() / "kiv.in0");
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->seconds, clock.seconds);
}

constexpr long long k2To31 = 1LL << 31;
constexpr long long k2To32 = 1LL << 32;

INSTANTIATE_TEST_SUITE_P(Clocks, RunAtClock,
                         testing::Values(Clock{"TwoSecondsBeforeTheEpoch", -2, 0xFFFFFFFEU},
                                         Clock{"Epoch", 0, 0}, Clock{"OneSecondLater", 1, 1},
                                         Clock{"Last31BitSecond", k2To31 - 1, k2To31 - 1},
                                         Clock{"Past2038", k2To31, k2To31},
                                         Clock{"Last32BitSecond", k2To32 - 1, k2To32 - 1},
                                         Clock{"Past2106", k2To32, 0},
                                         Clock{"FiveSecondsPast2106", k2To32 + 5, 5}),
                         testing::PrintToStringParamName());

// The lines for each way a write can fail, and each step of its clean-up.
struct ReportCase {
    const char* name;
    WriteResult result;
    const char* lines;
};

void PrintTo(const ReportCase& report, std::ostream* out) { *out << report.name; }

class WriteFailureReport : public testing::TestWithParam<ReportCase> {};

TEST_P(WriteFailureReport, GivesOneLineAndOneForEachFailedStep)
{
    const ReportCase& report = GetParam();
    const ScratchDir scratch;
    const fs::path file = scratch.path() / "diagnostics";
    std::FILE* const diagnostics = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(diagnostics, nullptr);

    report_write_failure(report.result, diagnostics);

    ASSERT_EQ(std::fclose(diagnostics), 0);
    EXPECT_EQ(read_bytes(file), report.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Results, WriteFailureReport,
    testing::Values(
        ReportCase{"WriteOnly", {ENOSPC, 0, 0}, "kivgen: kiv.in0: No space left on device\n"},
        ReportCase{"CannotEmpty",
                   {EFBIG, EIO, 0},
                   "kivgen: kiv.in0: File too large\n"
                   "kivgen: kiv.in0: cannot empty the incomplete file: Input/output error\n"},
        ReportCase{"CannotRemove",
                   {EFBIG, 0, EACCES},
                   "kivgen: kiv.in0: File too large\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: Permission denied\n"},
        ReportCase{"CannotFindTheNameToRemove",
                   {EIO, 0, ENOENT},
                   "kivgen: kiv.in0: Input/output error\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: No such file or "
                   "directory\n"},
        ReportCase{"CannotRemoveAfterAFailedWrite",
                   {EIO, 0, EIO},
                   "kivgen: kiv.in0: Input/output error\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: Input/output error\n"},
        ReportCase{"RemovalNotPermitted",
                   {EFBIG, 0, EPERM},
                   "kivgen: kiv.in0: File too large\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: Operation not "
                   "permitted\n"},
        ReportCase{"NameLeadsElsewhere",
                   {EFBIG, 0, kNameLeadsElsewhere},
                   "kivgen: kiv.in0: File too large\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: the name now leads to "
                   "another file\n"},
        ReportCase{"BothStepsFail",
                   {ENOSPC, EIO, kNameLeadsElsewhere},
                   "kivgen: kiv.in0: No space left on device\n"
                   "kivgen: kiv.in0: cannot empty the incomplete file: Input/output error\n"
                   "kivgen: kiv.in0: cannot remove the incomplete file: the name now leads to "
                   "another file\n"}),
    testing::PrintToStringParamName());

// The failures that no errno value names, and a clean-up that could not
// begin, as no spare descriptor held the file after its close failed.
INSTANTIATE_TEST_SUITE_P(
    OwnReasons, WriteFailureReport,
    testing::Values(ReportCase{"FileInUse",
                               {kFileInUse, 0, 0},
                               "kivgen: kiv.in0: the file is open in another program\n"},
                    ReportCase{"FileInUseForTheRemoval",
                               {EFBIG, 0, kFileInUse},
                               "kivgen: kiv.in0: File too large\n"
                               "kivgen: kiv.in0: cannot remove the incomplete file: the file is "
                               "open in another program\n"},
                    ReportCase{"NoSpareAndAFailedClose",
                               {EIO, EMFILE, EMFILE},
                               "kivgen: kiv.in0: Input/output error\n"
                               "kivgen: kiv.in0: cannot empty the incomplete file: Too many open "
                               "files\n"
                               "kivgen: kiv.in0: cannot remove the incomplete file: Too many open "
                               "files\n"}),
    testing::PrintToStringParamName());

#ifndef _WIN32
// Windows' C runtimes name no errno value past 42, ELOOP among them, and no
// Windows code maps to one.
INSTANTIATE_TEST_SUITE_P(PosixResults, WriteFailureReport,
                         testing::Values(ReportCase{
                             "ALinkChainTooLongToFollow",
                             {EFBIG, 0, ELOOP},
                             "kivgen: kiv.in0: File too large\n"
                             "kivgen: kiv.in0: cannot remove the incomplete file: Too many "
                             "levels of symbolic links\n"}),
                         testing::PrintToStringParamName());
#endif

TEST(Run, AClockThatCannotBeReadLeavesTheFileUntouched)
{
    EXPECT_EQ(seed_for_clock(static_cast<std::time_t>(-1)), std::nullopt);
    const ScratchDir dir;
    write_bytes(dir.path() / "kiv.in0", "an earlier file");

    const RunOutcome outcome = run_in(dir.path(), static_cast<std::time_t>(-1));

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kivgen: kiv.in0: cannot read the clock\n");
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), "an earlier file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
