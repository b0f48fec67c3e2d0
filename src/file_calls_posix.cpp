#include "file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Every call below clears errno first, so that a failure that sets none is
// not reported with a value left from an earlier call.
int failure() { return errno != 0 ? errno : EIO; }

int checked(int result) { return result == 0 ? 0 : failure(); }

// Directories on the way to the entry are opened for what fstatat,
// readlinkat and unlinkat need of them, nothing more: a directory that may
// be searched but not read is no obstacle then.
#if defined(O_PATH)
constexpr int kSearchOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int kSearchOnly = O_SEARCH;
#else
constexpr int kSearchOnly = O_RDONLY;
#endif

int status_of(int fd, struct stat* status)
{
    errno = 0;
    return checked(fstat(fd, status));
}

FileIdentity identity_of(const struct stat& status)
{
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index[0] = static_cast<std::uint64_t>(status.st_ino);
    identity.regular = S_ISREG(status.st_mode);
    return identity;
}

int open_for_writing(const char* path, int* fd)
{
    constexpr mode_t kReadWriteForAll = 0666;  // less the umask
    errno = 0;
    *fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kReadWriteForAll);
    return *fd >= 0 ? 0 : failure();
}

int write_some(int fd, const char* bytes, std::size_t size, std::size_t* written)
{
    errno = 0;
    const ssize_t result = write(fd, bytes, size);
    if (result < 0) {
        return failure();
    }
    *written = static_cast<std::size_t>(result);
    return 0;
}

int identify(int fd, FileIdentity* identity)
{
    struct stat status {};
    const int error = status_of(fd, &status);
    if (error == 0) {
        *identity = identity_of(status);
    }
    return error;
}

int empty(int fd)
{
    errno = 0;
    return checked(ftruncate(fd, 0));
}

int duplicate(int fd, int* copy)
{
    errno = 0;
    *copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return *copy >= 0 ? 0 : failure();
}

int close_file(int fd)
{
    errno = 0;
    return checked(close(fd));
}

int read_clock(ClockTime* now)
{
    timespec reading{};
    errno = 0;
    if (clock_gettime(CLOCK_REALTIME, &reading) != 0) {
        return failure();
    }
    *now = ClockTime{reading.tv_sec, reading.tv_nsec};
    return 0;
}

int set_modified(int fd, const ClockTime& time)
{
    const std::array<timespec, 2> times = {
        {{0, UTIME_OMIT}, {time.seconds, time.nanoseconds}}};  // access, modification
    errno = 0;
    return checked(futimens(fd, times.data()));
}

void release_entry(const FileEntry& entry)
{
    if (entry.holder != AT_FDCWD) {
        (void)close(static_cast<int>(entry.holder));
    }
}

// `name` fits: it is at most as long as the link text or the path it came from.
void set_name(FileEntry* entry, std::string_view name)
{
    // A target that ends in a slash names a directory: "." stands for it.
    if (name.empty()) {
        name = ".";
    }
    std::memcpy(entry->name.data(), name.data(), name.size());
    entry->name[name.size()] = '\0';
}

// Points `entry` at `location`, a path taken relative to the directory that
// `entry` holds: its directory part is opened, and its last part becomes the
// name. `location` is cut in two on the way.
int move_to(FileEntry* entry, char* location)
{
    char* const slash = std::strrchr(location, '/');
    if (slash == nullptr) {
        set_name(entry, location);
        return 0;
    }
    set_name(entry, slash + 1);
    // The root keeps its slash; any other slash ends the directory part.
    *(slash == location ? slash + 1 : slash) = '\0';
    errno = 0;
    const int directory =
        openat(static_cast<int>(entry->holder), location, kSearchOnly | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return failure();
    }
    release_entry(*entry);
    entry->holder = directory;
    return 0;
}

// A link's target is taken relative to the directory that holds the link.
int follow_link(FileEntry* entry)
{
    // The longest target that fits a name leaves a byte of the read's room
    // unused: a read that fills it may have been cut. One more for the NUL.
    std::array<char, sizeof entry->name + 1> target{};
    errno = 0;
    const ssize_t length = readlinkat(static_cast<int>(entry->holder), entry->name.data(),
                                      target.data(), sizeof entry->name);
    if (length < 0) {
        return failure();
    }
    if (static_cast<std::size_t>(length) == sizeof entry->name) {
        return ENAMETOOLONG;
    }
    return move_to(entry, target.data());
}

int find_final_entry(const char* path, FileEntry* entry)
{
    constexpr int kMostLinks = 40;
    std::array<char, sizeof entry->name> location{};
    const std::string_view given(path);
    if (given.size() >= location.size()) {
        return ENAMETOOLONG;
    }
    given.copy(location.data(), given.size());
    entry->holder = AT_FDCWD;
    int error = move_to(entry, location.data());
    for (int links = 0; error == 0; ++links) {
        struct stat status {};
        errno = 0;
        if (fstatat(static_cast<int>(entry->holder), entry->name.data(), &status,
                    AT_SYMLINK_NOFOLLOW) != 0) {
            error = failure();
        } else if (!S_ISLNK(status.st_mode)) {
            return 0;
        } else if (links == kMostLinks) {
            error = ELOOP;
        } else {
            error = follow_link(entry);
        }
    }
    release_entry(*entry);
    return error;
}

int identify_entry(const FileEntry& entry, FileIdentity* identity)
{
    struct stat status {};
    errno = 0;
    if (fstatat(static_cast<int>(entry.holder), entry.name.data(), &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
        return failure();
    }
    *identity = identity_of(status);
    return 0;
}

// No call removes an entry by descriptor, so a name slipped in between the
// check and the removal is removed in its place; the written file's link
// count, which then stays, tells.
int remove_entry(const FileEntry& entry, int held)
{
    struct stat before {};
    int error = status_of(held, &before);
    if (error == 0) {
        errno = 0;
        error = checked(unlinkat(static_cast<int>(entry.holder), entry.name.data(), 0));
    }
    struct stat after {};
    if (error == 0) {
        error = status_of(held, &after);
    }
    if (error == 0 && after.st_nlink + 1 != before.st_nlink) {
        error = kNameLeadsElsewhere;
    }
    return error;
}

}  // namespace

const FileCalls& system_file_calls()
{
    static const FileCalls calls = {open_for_writing, write_some,     identify,     empty,
                                    duplicate,        close_file,     read_clock,   set_modified,
                                    find_final_entry, identify_entry, remove_entry, release_entry};
    return calls;
}
