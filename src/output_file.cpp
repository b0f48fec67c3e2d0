#include "output_file.h"

#include <cerrno>

namespace {

int write_all(const FileCalls& calls, int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        const int error = calls.write_some(fd, bytes.data(), bytes.size(), &written);
        if (error == EINTR) {
            continue;
        }
        if (error != 0) {
            return error;
        }
        if (written == 0) {
            return EIO;
        }
        bytes.remove_prefix(written);
    }
    return 0;
}

// Removes the entry that `path` now leads to, if it is the file written,
// which `held` keeps open.
int remove_written(const FileCalls& calls, const char* path, const FileIdentity& written, int held)
{
    FileEntry entry;
    int error = calls.find_final_entry(path, &entry);
    if (error != 0) {
        return error;
    }
    FileIdentity found;
    error = calls.identify_entry(entry, &found);
    if (error == 0 && !same_file(found, written)) {
        error = kNameLeadsElsewhere;
    }
    if (error == 0) {
        error = calls.remove_entry(entry, held);
    }
    calls.release_entry(entry);
    return error;
}

// The clock's reading, kept within `second`. A clock that cannot be read
// gives the second's first instant, which is past by now.
ClockTime time_within(const FileCalls& calls, std::time_t second)
{
    constexpr long kLastNanosecond = 999999999;
    ClockTime now;
    if (calls.read_clock(&now) != 0 || now.seconds < second) {
        return ClockTime{second, 0};
    }
    if (now.seconds > second) {
        return ClockTime{second, kLastNanosecond};
    }
    return now;
}

}  // namespace

WriteResult write_in_place(const char* path, std::string_view bytes, std::time_t second)
{
    return write_in_place(path, bytes, second, system_file_calls());
}

WriteResult write_in_place(const char* path, std::string_view bytes, std::time_t second,
                           const FileCalls& calls)
{
    WriteResult result;
    int fd = -1;
    result.error = calls.open_for_writing(path, &fd);
    if (result.error != 0) {
        return result;
    }
    FileIdentity written;
    result.error = calls.identify(fd, &written);
    if (result.error != 0) {
        (void)calls.close(fd);
        return result;
    }
    result.error = write_all(calls, fd, bytes);
    const bool clean_up = written.regular;
    if (result.error == 0 && written.regular) {
        // Only the time is amiss when this fails, not the file.
        (void)calls.set_modified(fd, time_within(calls, second));
    }

    // Some descriptor of the written file stays open until its clean-up is
    // done: once the last one is closed, another file may be given its
    // identity. After a failed write the one that wrote serves. Where data
    // is written back late, as on network file systems, the close is the
    // last place a failed write can show: a spare serves then.
    int held = fd;
    if (result.error == 0 && !clean_up) {
        result.error = calls.close(fd);
        return result;
    }
    if (result.error == 0) {
        int spare = -1;
        const int duplicate_error = calls.duplicate(fd, &spare);
        if (duplicate_error != 0) {
            // The spare is insurance, not part of the write: a good close
            // still makes the run a success. After a failed one nothing
            // holds the file, which may then be neither emptied nor checked,
            // so it stays as it is.
            result.error = calls.close(fd);
            if (result.error != 0) {
                result.empty_error = duplicate_error;
                result.removal_error = duplicate_error;
            }
            return result;
        }
        result.error = calls.close(fd);
        held = spare;
    }
    if (result.error != 0 && clean_up) {
        result.empty_error = calls.empty(held);
        result.removal_error = remove_written(calls, path, written, held);
    }
    // What failed, if anything, is known by now: this close only lets go.
    (void)calls.close(held);
    return result;
}
