// Holds a file open as a reader would, until told to let go: the test
// script runs kivgen.exe under wine while this holds "kiv.in0".
//
// Usage: hold_open FILE share-delete|no-share-delete READY_MARK RELEASE_MARK
//
// Opens FILE for reading, letting others read and write it, and delete it
// too with share-delete; then creates READY_MARK and waits until
// RELEASE_MARK exists, for two minutes at most. Exits 0 once released, 1
// when it cannot start holding, 2 when no release came in time.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kPollMilliseconds = 20;
constexpr DWORD kMostWaitMilliseconds = 120000;

int fail(const char* what, const char* name)
{
    (void)std::fprintf(stderr, "hold_open: %s: %s: Windows error %lu\n", name, what,
                       GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool usable = argc == 5 && (std::strcmp(argv[2], "share-delete") == 0 ||
                                      std::strcmp(argv[2], "no-share-delete") == 0);
    if (!usable) {
        (void)std::fprintf(stderr,
                           "usage: hold_open FILE share-delete|no-share-delete READY_MARK "
                           "RELEASE_MARK\n");
        return 1;
    }
    const char* file_name = argv[1];
    const char* ready_mark = argv[3];
    const char* release_mark = argv[4];
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (std::strcmp(argv[2], "share-delete") == 0) {
        sharing |= FILE_SHARE_DELETE;
    }
    const HANDLE file = CreateFileA(file_name, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("cannot open it", file_name);
    }
    const HANDLE mark = CreateFileA(ready_mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE) {
        const int status = fail("cannot create it", ready_mark);
        (void)CloseHandle(file);
        return status;
    }
    (void)CloseHandle(mark);
    for (DWORD waited = 0; waited < kMostWaitMilliseconds; waited += kPollMilliseconds) {
        if (GetFileAttributesA(release_mark) != INVALID_FILE_ATTRIBUTES) {
            (void)CloseHandle(file);
            return 0;
        }
        Sleep(kPollMilliseconds);
    }
    (void)std::fprintf(stderr, "hold_open: %s: no release came in time\n", file_name);
    (void)CloseHandle(file);
    return 2;
}
