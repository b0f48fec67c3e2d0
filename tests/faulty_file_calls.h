#ifndef KIVGEN_FAULTY_FILE_CALLS_H
#define KIVGEN_FAULTY_FILE_CALLS_H

// The system's own file calls with faults put into them, for the tests of
// write_in_place: each knob below makes one call fail or act otherwise,
// each hook runs at one step of the clean-up, and the counters say what the
// calls were asked. Which descriptors of the written file are open, and
// how many entries found for the removal are held, is tracked through the
// calls, and the fixture checks that nothing is left open.

#include "file_calls.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

struct Injected {
    int first_write_error = 0;         // the first write does nothing and fails so
    std::size_t first_write_most = 0;  // if not 0, the first write writes no more
    std::size_t bytes_before_full = std::numeric_limits<std::size_t>::max();
    bool stalls = false;        // once full, writes write nothing and report no error
    int first_close_error = 0;  // the first close closes, then fails so
    int identify_error = 0;     // identifying the open file fails so
    int duplicate_error = 0;    // duplicating a descriptor fails so
    int empty_error = 0;        // emptying does nothing and fails so
    std::function<void()> before_finding_entry;
    std::function<void(FileIdentity*)> after_identifying_entry;
    std::function<void()> before_removing_entry;

    std::optional<ClockTime> clock_reading;  // the clock reads this, not the system's time
    int clock_error = 0;                     // reading the clock fails so
    int set_modified_error = 0;              // setting the time does nothing and fails so

    int writes = 0;
    std::size_t bytes_written = 0;
    int closes = 0;
    int times_set = 0;
    std::optional<FileIdentity> written;
    // The descriptors of the written file that are open.
    std::set<int> written_descriptors;
    // The entries found and not yet released.
    int entries_held = 0;
};

// The faults of the test that runs; the fixture clears them before and
// after each test.
extern Injected injected;

// The system's calls, wrapped so that they act on `injected`. Every write
// also stops, and fails the test, once the writes go past kMostFileBytes:
// a write loop that never ends cannot fill the disk.
const FileCalls& faulty_calls();

// Fills the disk once 100 bytes, a part of the file, are written: the write
// that would go past them writes up to them, and the next fails with EFBIG.
void disk_full_after_100_bytes();

// What this process holds open, where the system tells: its descriptors, on
// POSIX systems; the count of its handles, on Windows, where a descriptor
// holds a handle. None under wine, whose GetProcessHandleCount gives 0 (and
// whose /proc/self/fd would list wine's own): there the account that the
// wrapped calls keep is the one check.
std::optional<std::set<std::string>> open_descriptors();

// Sets one of the hooks of `injected` for the object's lifetime. Made after
// the locals that the hook captures, it clears the hook before they go.
template <typename Hook>
class ScopedHook {
public:
    template <typename Function>
    ScopedHook(Hook& slot, Function&& hook) : slot_(slot)
    {
        slot_ = std::forward<Function>(hook);
    }
    ~ScopedHook() { slot_ = nullptr; }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    Hook& slot_;
};

// The second whose file write_pinned writes, seed 1's: 1970-01-01 00:00:01.
constexpr std::time_t kPinnedSecond = 1;

// Every write goes through the wrapped calls, for their guard against a
// write that never ends; none but the faults' tests inject one. Whatever
// fails, no descriptor or entry that the calls opened may be left open, nor
// anything else, where the system lists what the process holds.
class WriteInPlace : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the pinned bytes of seed 1 to `file` through the wrapped calls,
    // as the file of kPinnedSecond.
    static WriteResult write_pinned(const std::filesystem::path& file);

private:
    std::optional<std::set<std::string>> descriptors_before_;
};

// The tests that inject a fault.
class WriteInPlaceFaults : public WriteInPlace {};

#endif
