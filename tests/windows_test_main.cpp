// The main of the Windows test programs, in place of GoogleTest's own.
//
// On Windows, GoogleTest starts a helper thread for each thread that first
// records a result, a skip or a SCOPED_TRACE: it waits for that thread's end
// to free its thread-local values. Under wine, a process that ends while
// such a thread still runs crashes now and then as wine tears the thread
// down (about 6 in 1,000 runs of a 32-bit program on a loaded machine;
// ending with ExitProcess or TerminateProcess does not help). So the tests
// run on a thread of their own; once it has ended, its helper ends too, and
// the process ends only after that.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

DWORD WINAPI run_tests(LPVOID /*unused*/) { return static_cast<DWORD>(RUN_ALL_TESTS()); }

// How many threads this process has, or -1 if the system cannot say.
int thread_count()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

void report_system_error(const char* what)
{
    std::fprintf(stderr, "windows_test_main: %s (error %lu)\n", what, GetLastError());
}

// Waits, for ten seconds at most (far more than a loaded machine needs),
// until no more threads run than THREADS_BEFORE, those that ran before the
// tests' thread started. One left running is reported, and the process then
// ends with the tests' status all the same.
void wait_for_helpers_to_end(int threads_before)
{
    const ULONGLONG deadline = GetTickCount64() + 10000;
    int count = thread_count();
    while (threads_before >= 0 && count > threads_before && GetTickCount64() < deadline) {
        Sleep(1);
        count = thread_count();
    }
    if (threads_before < 0 || count < 0) {
        report_system_error("cannot count this process's threads");
    } else if (count > threads_before) {
        std::fprintf(stderr, "windows_test_main: threads still running after the tests: %d\n",
                     count - threads_before);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int threads_before = thread_count();
    HANDLE tests = CreateThread(nullptr, 0, run_tests, nullptr, 0, nullptr);
    if (tests == nullptr) {
        report_system_error("cannot start the tests' thread");
        return 1;
    }
    DWORD status = 1;
    if (WaitForSingleObject(tests, INFINITE) != WAIT_OBJECT_0 ||
        GetExitCodeThread(tests, &status) == FALSE) {
        report_system_error("cannot wait for the tests' thread");
        return 1;
    }
    CloseHandle(tests);
    wait_for_helpers_to_end(threads_before);
    return static_cast<int>(status);
}
