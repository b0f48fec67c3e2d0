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

// Removes the entry that `path` now leads to, if it is the file written.
int remove_written(const FileCalls& calls, const char* path, const FileIdentity& written)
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
        error = calls.remove_entry(entry);
    }
    calls.release_entry(entry);
    return error;
}

}  // namespace

WriteResult write_in_place(const char* path, std::string_view bytes)
{
    return write_in_place(path, bytes, system_file_calls());
}

WriteResult write_in_place(const char* path, std::string_view bytes, const FileCalls& calls)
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

    // Where data is written back late, as on network file systems, the close
    // is the last place a failed write can show; a second descriptor can
    // still empty the file then.
    int spare = -1;
    if (result.error == 0 && clean_up) {
        result.error = calls.duplicate(fd, &spare);
    }
    if (result.error != 0 && clean_up) {
        result.empty_error = calls.empty(fd);
    }
    const int close_error = calls.close(fd);
    if (close_error != 0 && result.error == 0) {
        result.error = close_error;
        if (clean_up) {
            result.empty_error = calls.empty(spare);
        }
    }
    if (spare >= 0) {
        // The first close has decided the bytes' fate; this one only lets go.
        (void)calls.close(spare);
    }

    if (result.error != 0 && clean_up) {
        result.removal_error = remove_written(calls, path, written);
    }
    return result;
}
