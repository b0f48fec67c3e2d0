#include "run.h"

#include "generator.h"
#include "random_source.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The text for a failure of the file calls: an errno value's, or for the
// failures that none names, the tool's own.
const char* reason_for(int error)
{
    switch (error) {
        case kNameLeadsElsewhere:
            return "the name now leads to another file";
        case kFileInUse:
            return "the file is open in another program";
        default:
            return std::strerror(error);
    }
}

void report(std::FILE* diagnostics, const char* what, const char* reason)
{
    // Nothing is left to do if even this fails.
    (void)std::fprintf(diagnostics, "kivgen: %s: %s%s\n", kFileName, what, reason);
}

}  // namespace

void report_write_failure(const WriteResult& result, std::FILE* diagnostics)
{
    report(diagnostics, "", reason_for(result.error));
    if (result.empty_error != 0) {
        report(diagnostics, "cannot empty the incomplete file: ", reason_for(result.empty_error));
    }
    if (result.removal_error != 0) {
        report(diagnostics,
               "cannot remove the incomplete file: ", reason_for(result.removal_error));
    }
}

std::optional<std::uint32_t> seed_for_clock(std::time_t clock_reading)
{
    // std::time gives -1 when the clock cannot be read, and also when its
    // seconds do not fit in time_t (a 32-bit time_t after 2038).
    if (clock_reading == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    // Modulo 2^32: the conversion to an unsigned type wraps.
    return static_cast<std::uint32_t>(clock_reading);
}

int run(std::time_t clock_reading, std::FILE* diagnostics)
{
#ifdef SIGXFSZ
    // A file-size limit then fails the write with EFBIG, and a FIFO whose
    // reader has gone with EPIPE: each is reported, and the file cleaned up,
    // instead of killing the run halfway without a word.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
    // Runs within one clock second write the same file.
    const std::optional<std::uint32_t> clock_seed = seed_for_clock(clock_reading);
    if (!clock_seed) {
        report(diagnostics, "", "cannot read the clock");
        return 1;
    }
    seed(*clock_seed);
    const TestInput bytes = format_test_input(build_permutation());
    // The file's modification time names its second: the whole clock, not
    // the seed, which wraps every 2^32 seconds.
    const WriteResult result =
        write_in_place(kFileName, {bytes.data(), bytes.size()}, clock_reading);
    if (result.error != 0) {
        report_write_failure(result, diagnostics);
        return 1;
    }
    return 0;
}
