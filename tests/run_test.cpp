// The run as the tool does it, driven with a given clock reading in a
// directory of its own.

#include "run.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// These runs write through the system's own calls: a write loop that never
// ends stops at a file-size limit far above the file's 346 bytes instead of
// filling the disk. SIGXFSZ is ignored, as the tool ignores it.
class FileSizeLimit : public testing::Environment {
public:
    void SetUp() override
    {
        constexpr rlim_t kMostBytes = 1 << 20;
        struct rlimit limit {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
        limit.rlim_cur = std::min(limit.rlim_max, kMostBytes);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    }
};

// Registered before main, as the shared GoogleTest main runs the tests; an
// exception here could only end the run, which is what it should do.
// NOLINTNEXTLINE(cert-err58-cpp)
testing::Environment* const file_size_limit = testing::AddGlobalTestEnvironment(new FileSizeLimit);
#endif

struct RunOutcome {
    int status;
    std::string err;
};

// The diagnostics go to a file of the test's own, in binary mode so that
// their bytes are compared as written.
RunOutcome run_in(const fs::path& directory, std::time_t clock_reading)
{
    const TempDir scratch;
    const fs::path diagnostics_file = scratch.path() / "diagnostics";
    std::FILE* const diagnostics = std::fopen(diagnostics_file.string().c_str(), "wb");
    if (diagnostics == nullptr) {
        ADD_FAILURE() << "cannot create " << diagnostics_file;
        return {-1, ""};
    }
    int status = -1;
    {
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
    const TempDir dir;

    const RunOutcome outcome = run_in(dir.path(), static_cast<std::time_t>(clock.seconds));

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const auto pinned = pinned_file_for_seed(clock.seed);
    ASSERT_TRUE(pinned) << "no pinned file for seed " << clock.seed;
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), read_bytes(*pinned));
}

constexpr long long k2To31 = 1LL << 31;
constexpr long long k2To32 = 1LL << 32;

INSTANTIATE_TEST_SUITE_P(
    Clocks, RunAtClock,
    testing::Values(Clock{"TwoSecondsBeforeTheEpoch", -2, 0xFFFFFFFEU}, Clock{"Epoch", 0, 0},
                    Clock{"OneSecondLater", 1, 1}, Clock{"Last31BitSecond", k2To31 - 1, k2To31 - 1},
                    Clock{"Past2038", k2To31, k2To31},
                    Clock{"Last32BitSecond", k2To32 - 1, k2To32 - 1}, Clock{"Past2106", k2To32, 0},
                    Clock{"FiveSecondsPast2106", k2To32 + 5, 5}),
    [](const testing::TestParamInfo<Clock>& info) { return std::string(info.param.name); });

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
    const TempDir scratch;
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
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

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
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Windows' C runtimes name no errno value past 42, ELOOP among them, and no
// Windows code maps to one.
INSTANTIATE_TEST_SUITE_P(
    PosixResults, WriteFailureReport,
    testing::Values(ReportCase{"ALinkChainTooLongToFollow",
                               {EFBIG, 0, ELOOP},
                               "kivgen: kiv.in0: File too large\n"
                               "kivgen: kiv.in0: cannot remove the incomplete file: Too many "
                               "levels of symbolic links\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });
#endif

TEST(Run, AClockThatCannotBeReadLeavesTheFileUntouched)
{
    EXPECT_EQ(seed_for_clock(static_cast<std::time_t>(-1)), std::nullopt);
    const TempDir dir;
    write_bytes(dir.path() / "kiv.in0", "an earlier file");

    const RunOutcome outcome = run_in(dir.path(), static_cast<std::time_t>(-1));

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kivgen: kiv.in0: cannot read the clock\n");
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), "an earlier file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
