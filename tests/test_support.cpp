/*
 * Gives the tests their scratch directories, directory snapshots, file times, file-size limit and
 * pinned files. The first half has one version for Windows and one for POSIX; the helpers after it
 * are common to both. The POSIX version walks trees through open directory descriptors, one
 * component at a time, so that depth beyond PATH_MAX does not stop it. There, descriptors are
 * handed on: add_entries, remove_entries and read_all close the one they are given, while
 * open_directory leaves its result to the caller.
 */
#include "test_support.h"

#include "random_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <random>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#endif

namespace fs = std::filesystem;

namespace {

// Where scratch directories are made: CTest names a root of the build
// tree's own, which it makes before the tests and removes after them, so
// that a test killed midway leaves nothing behind.
fs::path scratch_parent()
{
    const char* root = std::getenv("KIVGEN_TEST_SCRATCH_ROOT");
    // A variable set to an empty string counts as unset.
    return root != nullptr && *root != '\0' ? fs::path(root) : fs::temp_directory_path();
}

}  // namespace

#ifdef _WIN32

ScratchDir::ScratchDir()
{
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = scratch_parent() / ("kivgen-test-" + std::to_string(entropy()));
        // False means that the name is taken, so another number is tried; other errors throw.
        if (fs::create_directory(path_)) {
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

void remove_tree(const fs::path& directory)
{
    // A test may have taken away write permission, which would stop the
    // removal.
    std::error_code ignored;
    // A directory is visited before the iterator enters it, so its permissions are back in time
    // for the descent.
    for (fs::recursive_directory_iterator it(directory, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        // Not through links: a chain too long to follow must not stop it.
        if (fs::is_directory(it->symlink_status(ignored))) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // Errors are dropped because the destructor calls this, and an exception leaving a destructor
    // ends the program.
    fs::remove_all(directory, ignored);
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

Snapshot snapshot(const fs::path& directory, IfMissing if_missing)
{
    Snapshot entries;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, error);
    if (error == std::errc::no_such_file_or_directory) {
        if (if_missing == IfMissing::list_as_empty) {
            return entries;
        }
        throw fs::filesystem_error("no directory to list", directory, error);
    }
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        // Keys are relative and use forward slashes, such as "a/b", so the same expectations hold
        // on both platforms.
        const std::string name = it->path().lexically_relative(directory).generic_string();
        const fs::file_status status = it->symlink_status(error);
        // The status is the link's own, so a link is recorded with its target and not as what it
        // leads to.
        if (fs::is_symlink(status)) {
            entries[name] = "link to " + fs::read_symlink(it->path()).generic_string();
        } else if (fs::is_directory(status)) {
            entries[name] = "directory";
        } else if (fs::is_regular_file(status)) {
            entries[name] = "file: " + read_bytes(it->path());
        } else if (fs::is_fifo(status)) {
            entries[name] = "fifo";
        } else {
            entries[name] = "other";
        }
    }
    // An entry that vanishes during the listing is no failure.
    if (error && error != std::errc::no_such_file_or_directory) {
        ADD_FAILURE() << "cannot list " << directory << ": " << error.message();
    }
    return entries;
}

// Sets no limit on Windows; the class exists there so that tests can use it unchanged.
FileSizeLimit::FileSizeLimit() = default;
FileSizeLimit::~FileSizeLimit() = default;

// GetFileTime gives 100-nanosecond ticks since 1601-01-01 UTC.
std::optional<FileTime> modification_time(const fs::path& file)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory too. Sharing everything
    // avoids a conflict with handles that others hold.
    const HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FILETIME modified{};
    const bool read = GetFileTime(handle, nullptr, nullptr, &modified) != 0;
    (void)CloseHandle(handle);
    if (!read) {
        return std::nullopt;
    }
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(modified.dwHighDateTime) << 32U) | modified.dwLowDateTime;
    constexpr std::uint64_t kTicksPerSecond = 10000000;
    constexpr long long kSecondsBefore1970 = 11644473600;
    // 116444736010000005 ticks are 11644473601 s and 5 ticks, which gives 1 s and 500 ns after
    // 1970 began.
    return FileTime{static_cast<long long>(ticks / kTicksPerSecond) - kSecondsBefore1970,
                    static_cast<long>(ticks % kTicksPerSecond) * 100};
}

#else

namespace {

// Whether the directory open as `fd` has an entry `name`, and its status.
bool status_at(int fd, const char* name, struct stat& status)
{
    return fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

int open_subdirectory(int fd, const char* name)
{
    // O_NOFOLLOW refuses a link, so a walk stays inside its tree, and O_CLOEXEC keeps the
    // descriptor out of programs that the tests execute.
    return openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> names_in(DIR* listing)
{
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

std::string unreadable(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A fifo is named but never opened, as opening one for reading would wait for a writer.
std::string describe(int fd, const char* name, const struct stat& status)
{
    if (S_ISLNK(status.st_mode)) {
        std::array<char, 4096> target{};
        const ssize_t size = readlinkat(fd, name, target.data(), target.size());
        // readlinkat writes no terminating null, so the length must come from its result.
        return size < 0 ? unreadable("link")
                        : "link to " + std::string(target.data(), static_cast<std::size_t>(size));
    }
    if (S_ISFIFO(status.st_mode)) {
        return "fifo";
    }
    if (S_ISREG(status.st_mode)) {
        const int file = openat(fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        return file < 0 ? unreadable("file") : "file: " + read_all(file);
    }
    return "other";
}

// Adds every entry below the directory open as `fd`, named from `prefix`,
// and closes `fd`.
void add_entries(int fd, const std::string& prefix, Snapshot& entries)
{
    // On success the listing owns `fd` and closedir closes it; on failure `fd` is still this
    // function's to close.
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        entries[prefix] = unreadable("directory");
        close(fd);
        return;
    }
    for (const std::string& name : names_in(listing)) {
        const std::string key = prefix + name;
        struct stat status {};
        if (!status_at(dirfd(listing), name.c_str(), status)) {
            entries[key] = unreadable("entry");
        } else if (S_ISDIR(status.st_mode)) {
            const int subdirectory = open_subdirectory(dirfd(listing), name.c_str());
            if (subdirectory < 0) {
                entries[key] = unreadable("directory");
            } else {
                entries[key] = "directory";
                // The recursion closes `subdirectory`. With key "a" the entries below get the
                // prefix "a/", so a file b there becomes "a/b".
                add_entries(subdirectory, key + "/", entries);
            }
        } else {
            entries[key] = describe(dirfd(listing), name.c_str(), status);
        }
    }
    (void)closedir(listing);
}

// Removes everything in the directory open as `fd`, at any depth, and
// closes `fd`. A test may have taken away the permissions that a user other
// than root needs to do that: each directory gets them back first.
void remove_entries(int fd)
{
    // As in add_entries, the listing takes over `fd` only when fdopendir succeeds.
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    // All names first: entries removed while reading may make others skipped.
    for (const std::string& name : names_in(listing)) {
        struct stat status {};
        // An entry whose status cannot be read counts as no directory, and a plain unlink is
        // tried.
        const bool directory =
            status_at(dirfd(listing), name.c_str(), status) && S_ISDIR(status.st_mode);
        if (directory) {
            (void)fchmodat(dirfd(listing), name.c_str(), S_IRWXU, 0);
            const int subdirectory = open_subdirectory(dirfd(listing), name.c_str());
            if (subdirectory >= 0) {
                // Must come before the unlinkat below, since AT_REMOVEDIR works only on an empty
                // directory.
                remove_entries(subdirectory);
            }
        }
        (void)unlinkat(dirfd(listing), name.c_str(), directory ? AT_REMOVEDIR : 0);
    }
    (void)closedir(listing);
}

}  // namespace

std::string read_all(int fd)
{
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    // read may return less than asked for, so the loop goes on until end of file (0) or an error
    // (-1). Either one ends the text.
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

namespace {

// Shared by the constructor, which builds names from it, and the clean-up, which parses them.
constexpr std::string_view kScratchPrefix = "kivgen-test-";

// A test program run without CTest's root, and killed, leaves its scratch
// directories behind. Each is named after the process that made it, and
// those of this user's processes that are gone are removed here, before a
// new one is made beside them.
void remove_scratch_of_ended_processes(const fs::path& parent)
{
    const std::string prefix(kScratchPrefix);
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::size_t dash = name.find('-', prefix.size());
        // Accepts the prefix, at least one digit, then a dash. In "kivgen-test-123-Ab12Cd" the
        // prefix is 12 long and both the dash and the first non-digit are at 15.
        // "kivgen-test-12a-x" has its first non-digit at 14 but the dash at 15, so it is passed
        // over.
        if (name.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos ||
            dash == prefix.size() || name.find_first_not_of("0123456789", prefix.size()) != dash) {
            continue;
        }
        struct stat status {};
        // stol stops at the dash after the digits.
        const pid_t maker = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
        // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH means that
        // it is gone; EPERM would mean that it runs as another user. The owner check leaves other
        // users' directories alone.
        if (lstat(it->path().c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == geteuid() && kill(maker, 0) != 0 && errno == ESRCH) {
            remove_tree(it->path());
        }
    }
}

}  // namespace

ScratchDir::ScratchDir()
{
    const fs::path parent = scratch_parent();
    remove_scratch_of_ended_processes(parent);
    // The pid in the name is what lets a later process tell whether the maker still runs. The
    // string is not const because mkdtemp replaces the six X's in place.
    std::string name =
        (parent / (std::string(kScratchPrefix) + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    path_ = name;
}

void remove_tree(const fs::path& directory)
{
    // Never through a link, which may lead anywhere.
    struct stat status {};
    // Also the way out when the directory is absent, so removing twice does no harm.
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    (void)chmod(directory.c_str(), S_IRWXU);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Closes `fd` and leaves the directory empty for the rmdir. Failures are not reported, so
        // a caller that needs certainty must look afterwards.
        remove_entries(fd);
    }
    (void)rmdir(directory.c_str());
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

Snapshot snapshot(const fs::path& directory, IfMissing if_missing)
{
    Snapshot entries;
    const int fd = open_directory(directory);
    // Relies on open_directory keeping errno from the step that failed.
    if (fd < 0 && errno == ENOENT) {
        if (if_missing == IfMissing::list_as_empty) {
            return entries;
        }
        throw std::system_error(errno, std::generic_category(),
                                "no directory to list: " + directory.string());
    }
    if (fd < 0) {
        // Fails the test but returns, so the caller goes on with an empty snapshot.
        ADD_FAILURE() << "cannot open " << directory << ": " << std::strerror(errno);
        return entries;
    }
    add_entries(fd, "", entries);
    return entries;
}

// Splits a path into a head short enough for one open call and the components to open one by one
// after it. "/a/b" gives head "/a/b", no rest and last "b"; the relative "a" gives head "./a".
DirectorySteps steps_to(const fs::path& directory)
{
    DirectorySteps steps;
    steps.head = directory.is_absolute() ? "/" : ".";
    for (const fs::path& component : directory.relative_path()) {
        const std::string name = component.string();
        // A trailing slash yields an empty last component, which must not become `last`.
        if (name.empty()) {
            continue;
        }
        steps.last = name;
        const std::string longer = steps.head == "/" ? "/" + name : steps.head + "/" + name;
        // PATH_MAX counts the terminating null, hence less than. Once one component is in `rest`,
        // all later ones must follow it there, even short ones, or their order would be lost.
        if (steps.rest.empty() && longer.size() < PATH_MAX) {
            steps.head = longer;
        } else {
            steps.rest.push_back(name);
        }
    }
    return steps;
}

int open_directory(const fs::path& directory)
{
    const DirectorySteps steps = steps_to(directory);
    int fd = open(steps.head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& component : steps.rest) {
        if (fd < 0) {
            break;
        }
        // Resolved from the directory above, so that one must stay open until this call is done.
        // Links are followed here, unlike in the walks that list and remove.
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        close(fd);
        // close may change errno, which the caller reads when the result is -1.
        errno = error;
        fd = next;
    }
    return fd;
}

bool directory_exists(const fs::path& directory)
{
    // Opening is the test, so a directory that cannot be opened for reading gives false as well.
    const int fd = open_directory(directory);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

fs::path make_deep_directory(const fs::path& top)
{
    // 200 bytes stay below the usual limit of 255 for one name.
    const std::string name(200, 'd');
    fs::path deep = top;
    int fd = open_directory(top);
    // Each turn adds 201 bytes with the slash. With a PATH_MAX of 4096 and a top of 6 bytes, 20
    // turns give 4026, and the 21st gives 4227 and ends the loop.
    while (fd >= 0 && deep.native().size() <= PATH_MAX) {
        int next = -1;
        if (mkdirat(fd, name.c_str(), S_IRWXU) == 0) {
            next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        // Keeps the error of mkdirat or openat past the close, for the exception below.
        const int error = errno;
        close(fd);
        errno = error;
        fd = next;
        deep /= name;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "making a deep directory");
    }
    close(fd);
    return deep;
}

std::optional<FileTime> modification_time(const fs::path& file)
{
    struct stat status {};
    // Follows links, so the time is that of the file a link leads to.
    if (stat(file.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileTime{static_cast<long long>(status.st_mtim.tv_sec),
                    static_cast<long>(status.st_mtim.tv_nsec)};
}

FileSizeLimit::FileSizeLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading the file-size limit");
    }
    previous_limit_ = limit.rlim_cur;
    // Only the soft limit is lowered, and never set above the hard one. With the hard limit
    // unchanged, the destructor may raise the soft one again without privileges.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kMostFileBytes);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::system_error(errno, std::generic_category(), "setting the file-size limit");
    }
    // A write past the limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with EFBIG instead. Limit and handler both hold for the whole
    // process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (previous_handler_ == SIG_ERR) {
        throw std::runtime_error("cannot ignore SIGXFSZ");
    }
}

FileSizeLimit::~FileSizeLimit()
{
    (void)std::signal(SIGXFSZ, previous_handler_);
    // Read anew so that only the soft limit is put back and the hard one stays as it is now.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(previous_limit_);
        (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
}

#endif

std::string read_bytes(const fs::path& file)
{
    // Binary mode keeps CR LF as it is on Windows. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    // Flushing here brings out a write error that the stream's destructor would swallow. It also
    // catches a failed open.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void PrintTo(const FileTime& time, std::ostream* out)
{
    *out << time.seconds << " s + " << time.nanoseconds << " ns";
}

fs::path fixture(const std::string& name) { return fs::path(KIVGEN_TEST_DATA_DIR) / name; }

const std::string& pinned_bytes()
{
    // Read once, at the first call; the reference stays valid until the program ends.
    static const std::string bytes = read_bytes(fixture("seed-1.in0"));
    return bytes;
}

std::string test_input_for_seed(std::uint32_t value)
{
    // Restarts the shared generator, so a caller in the midst of its own draws must seed again.
    seed(value);
    const TestInput bytes = format_test_input(build_permutation());
    return std::string(bytes.begin(), bytes.end());
}

const std::vector<PinnedSeed>& pinned_seeds()
{
    // Spread over all 32 bits, so that a seed cut to its low 16, 24 or 30
    // bits gives another file. Bit 31 never reaches a draw: the last two
    // seeds must give the files of the seeds without it.
    static const std::vector<PinnedSeed> seeds = {
        {0, "seed-0.in0"},
        {1, "seed-1.in0"},
        {5, "seed-5.in0"},
        {65536U, "seed-65536.in0"},
        {16777217U, "seed-16777217.in0"},
        {1073754169U, "seed-1073754169.in0"},
        {2147483647U, "seed-2147483647.in0"},
        {4294967294U, "seed-4294967294.in0"},
        {2147483648U, "seed-0.in0"},
        {4294967295U, "seed-2147483647.in0"},
    };
    return seeds;
}

// Matches the whole 32-bit seed: 2147483648 gives seed-0.in0 by its own entry, while a seed not
// listed gives nullopt.
std::optional<fs::path> pinned_file_for_seed(std::uint32_t value)
{
    const std::vector<PinnedSeed>& seeds = pinned_seeds();
    const auto found = std::find_if(seeds.begin(), seeds.end(), [value](const PinnedSeed& pinned) {
        return pinned.seed_value == value;
    });
    if (found == seeds.end()) {
        return std::nullopt;
    }
    return fixture(found->fixture_name);
}

// Longer than the 346 bytes of a test input, so that any old bytes left behind an overwrite would
// show.
std::string old_file_bytes() { return std::string(1000, '7'); }

std::error_code prepare_nothing(const fs::path& /*directory*/) { return {}; }

std::error_code prepare_old_file(const fs::path& directory)
{
    // A failure here throws, so the returned code is always empty.
    write_bytes(directory / "kiv.in0", old_file_bytes());
    return {};
}

std::error_code prepare_hard_link(const fs::path& directory)
{
    prepare_old_file(directory);
    std::error_code error;
    // Gives one file two names, so a change made through either shows in both. The error is
    // returned for file systems without hard links.
    fs::create_hard_link(directory / "kiv.in0", directory / "other.in0", error);
    return error;
}

std::error_code prepare_symbolic_link(const fs::path& directory)
{
    fs::create_directory(directory / "elsewhere");
    write_bytes(directory / "elsewhere" / "target.in0", old_file_bytes());
    std::error_code error;
    // The target is relative and is resolved from the directory that holds the link, so it works
    // whatever the current directory is.
    fs::create_symlink(fs::path("elsewhere") / "target.in0", directory / "kiv.in0", error);
    return error;
}
