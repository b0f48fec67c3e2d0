// Holds a file open as a reader would, until told to let go: the test
// script runs kivgen.exe under wine while this holds "kiv.in0".
//
// Usage: hold_open FILE HOW READY_MARK RELEASE_MARK
//
// Opens FILE for reading, HOW being one of
//   share-delete     letting others read, write and delete it;
//   no-share-delete  letting others read and write it;
//   no-share-write   letting others read it only, as many programs' plain
//                    opens for reading do;
//   mapped           letting others do anything, with a view of it mapped;
// then creates READY_MARK and waits until RELEASE_MARK exists, for two
// minutes at most. Exits 0 once released, 1 when it cannot start holding,
// 2 when no release came in time.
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

// What the file is held by: its handle, and a mapping and its view if any.
struct Hold {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const void* view = nullptr;
};

void let_go(const Hold& hold)
{
    if (hold.view != nullptr) {
        (void)UnmapViewOfFile(hold.view);
    }
    if (hold.mapping != nullptr) {
        (void)CloseHandle(hold.mapping);
    }
    (void)CloseHandle(hold.file);
}

// The sharing that HOW asks for; false for a HOW not known.
bool sharing_for(const char* how, DWORD* sharing)
{
    if (std::strcmp(how, "share-delete") == 0 || std::strcmp(how, "mapped") == 0) {
        *sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (std::strcmp(how, "no-share-delete") == 0) {
        *sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (std::strcmp(how, "no-share-write") == 0) {
        *sharing = FILE_SHARE_READ;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    DWORD sharing = 0;
    if (argc != 5 || !sharing_for(argv[2], &sharing)) {
        (void)std::fprintf(stderr,
                           "usage: hold_open FILE share-delete|no-share-delete|no-share-write|"
                           "mapped READY_MARK RELEASE_MARK\n");
        return 1;
    }
    const char* file_name = argv[1];
    const char* ready_mark = argv[3];
    const char* release_mark = argv[4];
    Hold hold;
    hold.file = CreateFileA(file_name, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hold.file == INVALID_HANDLE_VALUE) {
        return fail("cannot open it", file_name);
    }
    if (std::strcmp(argv[2], "mapped") == 0) {
        hold.mapping = CreateFileMappingA(hold.file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        hold.view =
            hold.mapping == nullptr ? nullptr : MapViewOfFile(hold.mapping, FILE_MAP_READ, 0, 0, 0);
        if (hold.view == nullptr) {
            const int status = fail("cannot map a view of it", file_name);
            let_go(hold);
            return status;
        }
    }
    const HANDLE mark = CreateFileA(ready_mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE) {
        const int status = fail("cannot create it", ready_mark);
        let_go(hold);
        return status;
    }
    (void)CloseHandle(mark);
    for (DWORD waited = 0; waited < kMostWaitMilliseconds; waited += kPollMilliseconds) {
        if (GetFileAttributesA(release_mark) != INVALID_FILE_ATTRIBUTES) {
            let_go(hold);
            return 0;
        }
        Sleep(kPollMilliseconds);
    }
    (void)std::fprintf(stderr, "hold_open: %s: no release came in time\n", file_name);
    let_go(hold);
    return 2;
}
