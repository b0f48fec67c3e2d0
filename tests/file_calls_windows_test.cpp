#include "file_calls_windows.h"
#include "file_calls.h"
#include "test_support.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct ErrorCase {
    unsigned long code;
    const char* name;
    int expected;
};

// The codes as Microsoft documents them, not as the headers spell them:
// some MinGW-w64 headers lack a few.
const ErrorCase kErrorCases[] = {
    {2, "ERROR_FILE_NOT_FOUND", ENOENT},
    {3, "ERROR_PATH_NOT_FOUND", ENOENT},
    {123, "ERROR_INVALID_NAME", ENOENT},
    // No such drive, network path or share, or a path that cannot name
    // anything: nothing is found there.
    {15, "ERROR_INVALID_DRIVE", ENOENT},
    {53, "ERROR_BAD_NETPATH", ENOENT},
    {67, "ERROR_BAD_NET_NAME", ENOENT},
    {161, "ERROR_BAD_PATHNAME", ENOENT},
    {267, "ERROR_DIRECTORY", ENOTDIR},
    {206, "ERROR_FILENAME_EXCED_RANGE", ENAMETOOLONG},
    // "The file name is too long", whatever its name says.
    {111, "ERROR_BUFFER_OVERFLOW", ENAMETOOLONG},
    {5, "ERROR_ACCESS_DENIED", EACCES},
    {65, "ERROR_NETWORK_ACCESS_DENIED", EACCES},
    // Another program holds the file: no errno value says so.
    {32, "ERROR_SHARING_VIOLATION", kFileInUse},
    {33, "ERROR_LOCK_VIOLATION", kFileInUse},
    {1224, "ERROR_USER_MAPPED_FILE", kFileInUse},
    {303, "ERROR_DELETE_PENDING", EACCES},
    {1314, "ERROR_PRIVILEGE_NOT_HELD", EPERM},
    {19, "ERROR_WRITE_PROTECT", EROFS},
    {112, "ERROR_DISK_FULL", ENOSPC},
    {39, "ERROR_HANDLE_DISK_FULL", ENOSPC},
    {1295, "ERROR_DISK_QUOTA_EXCEEDED", ENOSPC},
    {223, "ERROR_FILE_TOO_LARGE", EFBIG},
    {665, "ERROR_FILE_SYSTEM_LIMITATION", EFBIG},
    {21, "ERROR_NOT_READY", ENXIO},
    {1112, "ERROR_NO_MEDIA_IN_DRIVE", ENXIO},
    {1167, "ERROR_DEVICE_NOT_CONNECTED", ENXIO},
    // The network resource or device is no longer there.
    {55, "ERROR_DEV_NOT_EXIST", ENXIO},
    {109, "ERROR_BROKEN_PIPE", EPIPE},
    {232, "ERROR_NO_DATA", EPIPE},
    {4, "ERROR_TOO_MANY_OPEN_FILES", EMFILE},
    {8, "ERROR_NOT_ENOUGH_MEMORY", ENOMEM},
    {14, "ERROR_OUTOFMEMORY", ENOMEM},
    {1816, "ERROR_NOT_ENOUGH_QUOTA", ENOMEM},
    // The system, rather than the process, is out of what the call needs.
    {1450, "ERROR_NO_SYSTEM_RESOURCES", ENOMEM},
    {1, "ERROR_INVALID_FUNCTION", ENOSYS},
    {50, "ERROR_NOT_SUPPORTED", ENOSYS},
    {87, "ERROR_INVALID_PARAMETER", EINVAL},
    {6, "ERROR_INVALID_HANDLE", EBADF},
    // What wine gives for a write past the host's file-size limit: no
    // reason known, so an I/O error it is.
    {31, "ERROR_GEN_FAILURE", EIO},
    {23, "ERROR_CRC", EIO},
    {1117, "ERROR_IO_DEVICE", EIO},
    {0x7fffffffUL, "a code no one defines", EIO},
};

TEST(WindowsErrors, EachCodeGivesTheErrnoValueOfItsMeaning)
{
    for (const ErrorCase& error_case : kErrorCases) {
        EXPECT_EQ(errno_for_windows_error(error_case.code), error_case.expected)
            << error_case.name << " (" << error_case.code << ")";
    }
}

// A way to identify a file, through a descriptor and through an entry found
// by name.
struct IdentityMethod {
    const char* name;
    int (*of_descriptor)(int fd, FileIdentity* identity);
    int (*of_entry)(const FileEntry& entry, FileIdentity* identity);
};

void PrintTo(const IdentityMethod& method, std::ostream* out) { *out << method.name; }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

class WindowsIdentity : public testing::TestWithParam<IdentityMethod> {
protected:
    // Opens `name` for writing through the system's calls, and identifies it.
    FileIdentity identify_written(const char* name, int* fd)
    {
        FileIdentity identity;
        EXPECT_EQ(system_file_calls().open_for_writing(name, fd), 0) << name;
        EXPECT_EQ(GetParam().of_descriptor(*fd, &identity), 0) << name;
        return identity;
    }

    FileIdentity identify_by_name(const char* name)
    {
        const FileCalls& calls = system_file_calls();
        FileEntry entry;
        FileIdentity identity;
        EXPECT_EQ(calls.find_final_entry(name, &entry), 0) << name;
        EXPECT_EQ(GetParam().of_entry(entry, &identity), 0) << name;
        calls.release_entry(entry);
        return identity;
    }

    ScratchDir scratch;
    InDirectory inside{scratch.path()};
};

TEST_P(WindowsIdentity, ADescriptorAndTheNameOfItsFileIdentifyAlikeAndNoOtherFile)
{
    write_bytes("other.in0", "other");
    int fd = -1;
    const FileIdentity written = identify_written("kiv.in0", &fd);
    EXPECT_TRUE(written.regular);
    EXPECT_TRUE(same_file(written, identify_by_name("kiv.in0")));
    EXPECT_FALSE(same_file(written, identify_by_name("other.in0")));
    EXPECT_EQ(system_file_calls().close(fd), 0);
}

// The volume serial number from the volume itself, not from the file: the
// identity must carry it (its low 32 bits, where the identity has 64).
TEST_P(WindowsIdentity, CarriesTheSerialNumberOfTheVolume)
{
    int fd = -1;
    const FileIdentity written = identify_written("kiv.in0", &fd);
    DWORD serial = 0;
    const BOOL known = GetVolumeInformationByHandleW(handle_of(fd), nullptr, 0, &serial, nullptr,
                                                     nullptr, nullptr, 0);
    EXPECT_EQ(system_file_calls().close(fd), 0);
    ASSERT_NE(known, 0) << "Windows error " << GetLastError();
    if (serial == 0) {
        GTEST_SKIP() << "the scratch volume has no serial number (under wine, a tmpfs has none)";
    }
    EXPECT_EQ(written.volume & 0xffffffffU, serial);
}

INSTANTIATE_TEST_SUITE_P(Methods, WindowsIdentity,
                         testing::Values(
                             // The 128-bit id where the file system offers it, as the run does.
                             IdentityMethod{"AsTheRunDoes", system_file_calls().identify,
                                            system_file_calls().identify_entry},
                             // What serves where it does not.
                             IdentityMethod{
                                 "ByFileIndex",
                                 [](int fd, FileIdentity* identity) {
                                     return identify_by_file_index(handle_of(fd), identity);
                                 },
                                 [](const FileEntry& entry, FileIdentity* identity) {
                                     return identify_by_file_index(
                                         reinterpret_cast<HANDLE>(entry.holder), identity);
                                 }}),
                         testing::PrintToStringParamName());

// For a descriptor that is not open, the C runtimes of Windows may end the
// program. A descriptor whose handle was closed beneath it is still open to
// the runtime, so its _close reaches CloseHandle, which then fails; the
// runtime lets go of the descriptor all the same.
TEST(SystemFileCalls, ACloseOfADescriptorWhoseHandleIsGoneFails)
{
    const ScratchDir dir;
    write_bytes(dir.path() / "kiv.in0", "old");
    const int fd = _open((dir.path() / "kiv.in0").string().c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_NE(CloseHandle(handle_of(fd)), 0) << "CloseHandle: error " << GetLastError();

    EXPECT_EQ(system_file_calls().close(fd), EBADF);
}

// The runtime's table of descriptors is filled, then the wrapper asks for
// one more. The table holds 2048 descriptors in one runtime and at most
// 8192 in the other; the bound only stops a runtime that never runs out.
TEST(SystemFileCalls, ADuplicateBeyondTheOpenFileLimitFails)
{
    constexpr std::size_t kMostCopies = 16384;
    const ScratchDir dir;
    write_bytes(dir.path() / "kiv.in0", "old");
    const int fd = _open((dir.path() / "kiv.in0").string().c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<int> copies;
    while (copies.size() < kMostCopies) {
        const int copy = _dup(fd);
        if (copy < 0) {
            break;
        }
        copies.push_back(copy);
    }
    const bool table_full = copies.size() < kMostCopies;
    int copy = -1;
    const int error = table_full ? system_file_calls().duplicate(fd, &copy) : 0;
    if (copy >= 0) {
        copies.push_back(copy);
    }
    for (const int held : copies) {
        _close(held);
    }
    _close(fd);

    ASSERT_TRUE(table_full) << kMostCopies << " duplicates and the runtime had room for more";
    // Windows' runtimes give EMFILE; wine's gives EBADF.
    const std::set<int> refusals = {EMFILE, EBADF};
    EXPECT_EQ(refusals.count(error), 1U) << "the duplicate gave " << error;
    EXPECT_LT(copy, 0);
}

// A FILETIME cannot hold these, and its 0 would leave the time as it is:
// each is refused, and the file keeps its time.
TEST(SystemFileCalls, ATimeThatAFileTimeCannotHoldIsRefused)
{
    const ScratchDir dir;
    const std::filesystem::path file = dir.path() / "kiv.in0";
    write_bytes(file, "old");
    const std::optional<FileTime> before = modification_time(file);
    ASSERT_TRUE(before);
    const int fd = _open(file.string().c_str(), _O_WRONLY | _O_BINARY);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    const int past_its_end = system_file_calls().set_modified(
        fd, ClockTime{std::numeric_limits<std::time_t>::max(), 999999999});
    const int at_its_start = system_file_calls().set_modified(fd, ClockTime{-11644473600, 0});
    EXPECT_EQ(system_file_calls().close(fd), 0);

    EXPECT_EQ(past_its_end, EINVAL);
    EXPECT_EQ(at_its_start, EINVAL);
    EXPECT_EQ(modification_time(file), before);
}

}  // namespace
