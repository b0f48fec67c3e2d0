/*
 * Puts a layer between write_in_place and the system's file calls that can make a call fail and
 * keeps account of what was opened. The wrappers share one global record, `injected`: they read
 * their faults and hooks from it and write their counts back. A descriptor enters the account when
 * it is opened for writing or copied from one already there, and leaves it on close. The fixture
 * resets the record before each test, so faults must be set after SetUp, and checks the account in
 * TearDown.
 */
#include "faulty_file_calls.h"

#include "test_support.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace fs = std::filesystem;

// The wrappers are plain functions with no object of their own, so all their state is here.
Injected injected;

namespace {

// Far more calls than a write of 346 bytes takes, even one byte at a time.
constexpr int kMostWrites = 100000;

// Returns 0 or an error number, with the count in *written; an injected error leaves *written
// untouched. With the disk full after 100 bytes, a first write of 346 is cut to 100 and succeeds,
// and the next finds no room and gets EFBIG.
int faulty_write(int fd, const char* bytes, std::size_t size, std::size_t* written)
{
    // Counted before the checks below, which know the first call by the count 1.
    ++injected.writes;
    if (injected.bytes_written > kMostFileBytes || injected.writes > kMostWrites) {
        ADD_FAILURE() << "the writes go on past " << injected.bytes_written << " bytes in "
                      << injected.writes << " calls";
        // An error and not 0, since a loop that tries again after 0 would go on.
        return EFBIG;
    }
    if (injected.writes == 1 && injected.first_write_error != 0) {
        return injected.first_write_error;
    }
    if (injected.writes == 1 && injected.first_write_most != 0) {
        size = std::min(size, injected.first_write_most);
    }
    if (injected.bytes_written + size > injected.bytes_before_full) {
        // Cannot wrap around while the limit is set before the first write, as each write is cut
        // to fit under it.
        size = injected.bytes_before_full - injected.bytes_written;
        if (size == 0 && injected.stalls) {
            *written = 0;
            return 0;
        }
        if (size == 0) {
            return EFBIG;
        }
    }
    const int error = system_file_calls().write_some(fd, bytes, size, written);
    injected.bytes_written += *written;
    return error;
}

int watched_open_for_writing(const char* path, int* fd)
{
    const int error = system_file_calls().open_for_writing(path, fd);
    if (error == 0) {
        injected.written_descriptors.insert(*fd);
    }
    return error;
}

int watched_identify(int fd, FileIdentity* identity)
{
    if (injected.identify_error != 0) {
        return injected.identify_error;
    }
    const int error = system_file_calls().identify(fd, identity);
    // Only the first identity is kept; later calls do not replace it.
    if (error == 0 && !injected.written) {
        injected.written = *identity;
    }
    return error;
}

int watched_duplicate(int fd, int* copy)
{
    if (injected.duplicate_error != 0) {
        return injected.duplicate_error;
    }
    const int error = system_file_calls().duplicate(fd, copy);
    // A copy is tracked only if its source is, so copies of unrelated descriptors stay out of the
    // account.
    if (error == 0 && injected.written_descriptors.count(fd) != 0) {
        injected.written_descriptors.insert(*copy);
    }
    return error;
}

int faulty_close(int fd)
{
    // Removed before the close, since the number may be given out again afterwards. The real close
    // is made even when a failure is to be reported, so an injected error leaks nothing.
    injected.written_descriptors.erase(fd);
    const int error = system_file_calls().close(fd);
    ++injected.closes;
    return injected.closes == 1 && injected.first_close_error != 0 ? injected.first_close_error
                                                                   : error;
}

int faulty_empty(int fd)
{
    return injected.empty_error != 0 ? injected.empty_error : system_file_calls().empty(fd);
}

int faulty_read_clock(ClockTime* now)
{
    // A set error wins over a set reading.
    if (injected.clock_error != 0) {
        return injected.clock_error;
    }
    if (injected.clock_reading) {
        *now = *injected.clock_reading;
        return 0;
    }
    return system_file_calls().read_clock(now);
}

int faulty_set_modified(int fd, const ClockTime& time)
{
    ++injected.times_set;
    EXPECT_EQ(injected.written_descriptors.count(fd), 1U)
        << "the time is set through a descriptor that is not the written file's";
    return injected.set_modified_error != 0 ? injected.set_modified_error
                                            : system_file_calls().set_modified(fd, time);
}

// Once the last descriptor of the written file is closed, another file may
// take its identity: the clean-up must hold one throughout.
void expect_written_file_held(const char* call)
{
    EXPECT_FALSE(injected.written_descriptors.empty())
        << call << " while no descriptor holds the written file";
}

int watched_find_final_entry(const char* path, FileEntry* entry)
{
    expect_written_file_held("finding the entry");
    if (injected.before_finding_entry) {
        injected.before_finding_entry();
    }
    const int error = system_file_calls().find_final_entry(path, entry);
    if (error == 0) {
        ++injected.entries_held;
    }
    return error;
}

void watched_release_entry(const FileEntry& entry)
{
    // A release without a find takes the count below 0, which TearDown reports as well.
    --injected.entries_held;
    system_file_calls().release_entry(entry);
}

int watched_identify_entry(const FileEntry& entry, FileIdentity* identity)
{
    expect_written_file_held("identifying the entry");
    const int error = system_file_calls().identify_entry(entry, identity);
    // Runs even if the call failed, and may change the identity that the caller sees.
    if (injected.after_identifying_entry) {
        injected.after_identifying_entry(identity);
    }
    return error;
}

int watched_remove_entry(const FileEntry& entry, int held)
{
    expect_written_file_held("removing the entry");
    EXPECT_EQ(injected.written_descriptors.count(held), 1U)
        << "the descriptor given for the removal is not the written file's";
    // The last moment before the removal, where a test can still change what the path leads to.
    if (injected.before_removing_entry) {
        injected.before_removing_entry();
    }
    return system_file_calls().remove_entry(entry, held);
}

}  // namespace

const FileCalls& faulty_calls()
{
    static const FileCalls calls = [] {
        // Starting from a copy keeps the system's function for any call not replaced below.
        FileCalls wrapped = system_file_calls();
        wrapped.open_for_writing = watched_open_for_writing;
        wrapped.identify = watched_identify;
        wrapped.write_some = faulty_write;
        wrapped.duplicate = watched_duplicate;
        wrapped.close = faulty_close;
        wrapped.empty = faulty_empty;
        wrapped.read_clock = faulty_read_clock;
        wrapped.set_modified = faulty_set_modified;
        wrapped.find_final_entry = watched_find_final_entry;
        wrapped.identify_entry = watched_identify_entry;
        wrapped.remove_entry = watched_remove_entry;
        wrapped.release_entry = watched_release_entry;
        return wrapped;
    }();
    return calls;
}

void disk_full_after_100_bytes() { injected.bytes_before_full = 100; }

std::optional<std::set<std::string>> open_descriptors()
{
#ifdef _WIN32
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) == 0 || handles == 0) {
        return std::nullopt;
    }
    return std::set<std::string>{std::to_string(handles) + " handles"};
#else
    const fs::path listing = "/proc/self/fd";
    std::error_code error;
    if (!fs::is_directory(listing, error)) {
        return std::nullopt;
    }
    // With 0, 1 and 2 open, the listing itself takes 3 each time, so two listings agree unless
    // something was left open.
    std::set<std::string> descriptors;
    for (fs::directory_iterator it(listing, error), end; !error && it != end; it.increment(error)) {
        descriptors.insert(it->path().filename().string());
    }
    // The listing's own descriptor shows in it; it is gone by the next call.
    return descriptors;
#endif
}

void WriteInPlace::SetUp()
{
    injected = Injected{};
    descriptors_before_ = open_descriptors();
}

void WriteInPlace::TearDown()
{
    // Copied out first, as the reset clears them.
    const std::set<int> descriptors_left = injected.written_descriptors;
    const int entries_left = injected.entries_held;
    injected = Injected{};
    EXPECT_TRUE(descriptors_left.empty())
        << descriptors_left.size() << " descriptors of the written file were left open";
    EXPECT_EQ(entries_left, 0) << "entries found for the removal were left held";
    // Two empty optionals are equal, so this passes where the system does not tell.
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "descriptors were left open";
}

WriteResult WriteInPlace::write_pinned(const fs::path& file)
{
    // The temporary string lives until the call returns, which keeps the pointer valid.
    return write_in_place(file.string().c_str(), pinned_bytes(), kPinnedSecond, faulty_calls());
}
