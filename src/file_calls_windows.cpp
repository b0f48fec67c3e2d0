#include "file_calls_windows.h"
#include "file_calls.h"

// Keeps windows.h from pulling in what is not used here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

// Codes that some MinGW-w64 headers lack.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef ERROR_FILE_SYSTEM_LIMITATION
#define ERROR_FILE_SYSTEM_LIMITATION 665L
#endif

int errno_for_windows_error(unsigned long code)
{
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return ENAMETOOLONG;
        // A file that is already being deleted is as closed to this run as a
        // forbidden one.
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_DELETE_PENDING:
            return EACCES;
        // Another program holds the file open without sharing it, has a view
        // of it mapped, which keeps it from being cut, or has locked the range
        // written: no permission would help, closing that program does.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return kFileInUse;
        case ERROR_PRIVILEGE_NOT_HELD:
            return EPERM;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_QUOTA_EXCEEDED:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
        case ERROR_FILE_SYSTEM_LIMITATION:
            return EFBIG;
        case ERROR_NOT_READY:
        case ERROR_NO_MEDIA_IN_DRIVE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
            return ENXIO;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NOT_ENOUGH_QUOTA:
            return ENOMEM;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return ENOSYS;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
}

int identify_by_file_index(void* handle, FileIdentity* identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        return errno_for_windows_error(GetLastError());
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = {
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) | info.nFileIndexLow, 0};
    identity->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return 0;
}

namespace {

// Every C runtime call below clears errno first, so that a failure that sets
// none is not reported with a value left from an earlier call.
int failure() { return errno != 0 ? errno : EIO; }

int checked(int result) { return result == 0 ? 0 : failure(); }

int last_windows_failure() { return errno_for_windows_error(GetLastError()); }

HANDLE handle_of(std::intptr_t holder) { return reinterpret_cast<HANDLE>(holder); }

// The handle behind a C runtime descriptor.
int handle_of_descriptor(int fd, HANDLE* handle)
{
    errno = 0;
    const std::intptr_t holder = _get_osfhandle(fd);
    if (holder == -1) {
        return failure();
    }
    *handle = handle_of(holder);
    return 0;
}

// Whether a failed query means that the system, or the file system, does
// not offer that kind of information at all.
bool not_offered(DWORD code)
{
    return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
           code == ERROR_NOT_SUPPORTED;
}

// The C runtime's stat functions give no file index, and _fstat64 no drive:
// the volume serial number and the file's id identify a file. The 64-bit
// serial and 128-bit id serve where the file system offers them, else the
// 32-bit serial and 64-bit index; which one depends on the file system
// alone, so that every handle of one file is identified the same way.
int identify_handle(HANDLE handle, FileIdentity* identity)
{
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        *identity = FileIdentity{};
        return 0;
    }
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) == 0) {
        return not_offered(GetLastError()) ? identify_by_file_index(handle, identity)
                                           : last_windows_failure();
    }
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        return last_windows_failure();
    }
    static_assert(sizeof id.FileId.Identifier == sizeof identity->index);
    identity->volume = id.VolumeSerialNumber;
    std::memcpy(identity->index.data(), id.FileId.Identifier, sizeof identity->index);
    identity->regular = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return 0;
}

// Others may open the file for anything meanwhile, deleting included, so
// that the clean-up can open it for deletion while the run holds it. The
// run itself never asks for DELETE access here: a reader that holds the
// file open without sharing deletion does not stop the run.
int open_for_writing(const char* path, int* fd)
{
    const HANDLE handle =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_windows_failure();
    }
    errno = 0;
    *fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (*fd < 0) {
        const int error = failure();
        (void)CloseHandle(handle);
        return error;
    }
    return 0;
}

// Through the handle: for a failure, _write can leave an errno of its own
// inner calls, such as EEXIST for a write past a file-size limit.
int write_some(int fd, const char* bytes, std::size_t size, std::size_t* written)
{
    HANDLE handle = nullptr;
    const int error = handle_of_descriptor(fd, &handle);
    if (error != 0) {
        return error;
    }
    DWORD count = 0;
    SetLastError(0);
    if (WriteFile(handle, bytes, static_cast<DWORD>(size < MAXDWORD ? size : MAXDWORD), &count,
                  nullptr) == 0) {
        return last_windows_failure();
    }
    *written = count;
    return 0;
}

int identify(int fd, FileIdentity* identity)
{
    HANDLE handle = nullptr;
    const int error = handle_of_descriptor(fd, &handle);
    return error != 0 ? error : identify_handle(handle, identity);
}

// Truncating an empty file can still fail on a full disk; such a file needs
// nothing. The size comes from the handle: after a failed write, _fstat64
// can report 0 for a file that holds bytes. Truncating through the handle
// too, as _chsize_s gives EINVAL or EACCES for most failures.
int empty(int fd)
{
    HANDLE handle = nullptr;
    const int error = handle_of_descriptor(fd, &handle);
    if (error != 0) {
        return error;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == 0) {
        return last_windows_failure();
    }
    if (size.QuadPart == 0) {
        return 0;
    }
    FILE_END_OF_FILE_INFO end{};
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0
               ? 0
               : last_windows_failure();
}

int duplicate(int fd, int* copy)
{
    errno = 0;
    *copy = _dup(fd);
    return *copy >= 0 ? 0 : failure();
}

int close_file(int fd)
{
    errno = 0;
    return checked(_close(fd));
}

// A FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kNanosecondsPerTick = 100;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

FILETIME filetime_of(std::uint64_t ticks)
{
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32U);
    return time;
}

int read_clock(ClockTime* now)
{
    FILETIME reading{};
    GetSystemTimeAsFileTime(&reading);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(reading.dwHighDateTime) << 32U) | reading.dwLowDateTime;
    const auto ticks_per_second = static_cast<std::uint64_t>(kTicksPerSecond);
    now->seconds = static_cast<std::time_t>(static_cast<std::int64_t>(ticks / ticks_per_second) -
                                            kSecondsFrom1601To1970);
    now->nanoseconds = static_cast<long>(ticks % ticks_per_second) * kNanosecondsPerTick;
    return 0;
}

// Through the handle, as the C runtime's _futime takes a 32-bit time in
// the 32-bit runtime. A FILETIME holds up to 2^63 - 1 ticks, a little past
// the year 30000; its value 0 means "leave the time as it is", so the first
// second of 1601 is out of reach too.
int set_modified(int fd, const ClockTime& time)
{
    constexpr std::int64_t kLastSecond =
        std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - 1 - kSecondsFrom1601To1970;
    const auto seconds = static_cast<std::int64_t>(time.seconds);
    if (seconds <= -kSecondsFrom1601To1970 || seconds > kLastSecond) {
        return EINVAL;
    }
    HANDLE handle = nullptr;
    const int error = handle_of_descriptor(fd, &handle);
    if (error != 0) {
        return error;
    }
    const FILETIME modified =
        filetime_of(static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970) *
                        static_cast<std::uint64_t>(kTicksPerSecond) +
                    static_cast<std::uint64_t>(time.nanoseconds / kNanosecondsPerTick));
    return SetFileTime(handle, nullptr, nullptr, &modified) != 0 ? 0 : last_windows_failure();
}

// Opening the name follows its links, so the handle is the final target's.
// Deleting through that handle, after checking it, leaves no moment in which
// the name could be turned to another file.
int find_final_entry(const char* path, FileEntry* entry)
{
    const HANDLE handle = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_windows_failure();
    }
    entry->holder = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

int identify_entry(const FileEntry& entry, FileIdentity* identity)
{
    return identify_handle(handle_of(entry.holder), identity);
}

// The entry is a handle of the checked file itself, so no other file can be
// deleted in its place.
int remove_entry(const FileEntry& entry, int /*held*/)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle_of(entry.holder), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0
               ? 0
               : last_windows_failure();
}

void release_entry(const FileEntry& entry) { (void)CloseHandle(handle_of(entry.holder)); }

}  // namespace

const FileCalls& system_file_calls()
{
    static const FileCalls calls = {open_for_writing, write_some,     identify,     empty,
                                    duplicate,        close_file,     read_clock,   set_modified,
                                    find_final_entry, identify_entry, remove_entry, release_entry};
    return calls;
}
