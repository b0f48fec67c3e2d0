#include "output_file.h"

#include <array>
#include <cerrno>

// The system calls this file needs, under one set of names.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

using FileStatus = struct _stat64;
constexpr std::size_t kPathSize = _MAX_PATH;

int open_for_writing(const char* path)
{
    return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* bytes, std::size_t size)
{
    return _write(fd, bytes, static_cast<unsigned>(size));
}
int close_file(int fd) { return _close(fd); }
int status_of_open_file(int fd, FileStatus* status) { return _fstat64(fd, status); }
int status_of_path(const char* path, FileStatus* status) { return _stat64(path, status); }
bool is_regular(const FileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
// No links to follow here: the full name is the final target.
bool final_target(const char* path, char* target)
{
    return _fullpath(target, path, kPathSize) != nullptr;
}
int empty_file(const char* path)
{
    const int fd = _open(path, _O_WRONLY | _O_TRUNC | _O_BINARY);
    return fd < 0 ? -1 : _close(fd);
}
int remove_file(const char* path) { return _unlink(path); }

}  // namespace
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

using FileStatus = struct stat;
constexpr std::size_t kPathSize = PATH_MAX;

int open_for_writing(const char* path)
{
    constexpr mode_t kReadWriteForAll = 0666;  // less the umask
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kReadWriteForAll);
}
long write_some(int fd, const char* bytes, std::size_t size) { return write(fd, bytes, size); }
int close_file(int fd) { return close(fd); }
int status_of_open_file(int fd, FileStatus* status) { return fstat(fd, status); }
int status_of_path(const char* path, FileStatus* status) { return stat(path, status); }
bool is_regular(const FileStatus& status) { return S_ISREG(status.st_mode); }
bool final_target(const char* path, char* target) { return realpath(path, target) != nullptr; }
int empty_file(const char* path) { return truncate(path, 0); }
int remove_file(const char* path) { return unlink(path); }

}  // namespace
#endif

namespace {

int write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const long written = write_some(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Empties, then removes, the file that `path` led to when it was written.
// Emptying first leaves every other hard link of it empty too.
int remove_incomplete(const char* path, const FileStatus& written)
{
    std::array<char, kPathSize> target{};
    FileStatus now{};
    if (!final_target(path, target.data()) || status_of_path(target.data(), &now) != 0) {
        return errno;
    }
    // Something else has taken the name since: that is not ours to touch.
    if (now.st_dev != written.st_dev || now.st_ino != written.st_ino) {
        return ENOENT;
    }
    if (empty_file(target.data()) != 0 || remove_file(target.data()) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

WriteResult write_in_place(const char* path, std::string_view bytes)
{
    WriteResult result;
    const int fd = open_for_writing(path);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    FileStatus opened{};
    if (status_of_open_file(fd, &opened) != 0) {
        result.error = errno;
        (void)close_file(fd);
        return result;
    }
    result.error = write_all(fd, bytes.data(), bytes.size());
    // Where data is written back late, as on network file systems, the close
    // is the last place a failed write can show.
    if (close_file(fd) != 0 && result.error == 0) {
        result.error = errno;
    }
    if (result.error != 0 && is_regular(opened)) {
        result.removal_error = remove_incomplete(path, opened);
    }
    return result;
}
