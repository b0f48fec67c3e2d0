#ifndef KIVGEN_FILE_CALLS_H
#define KIVGEN_FILE_CALLS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// What tells one file from another, whatever name or descriptor leads to it:
// the volume, and the file's index on it, of up to 128 bits.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint64_t, 2> index{};
    bool regular = false;  // an ordinary file, not a directory, FIFO or device
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    return a.volume == b.volume && a.index == b.index;
}

// An instant of the system's clock: whole seconds since 1970-01-01 UTC, and
// the nanoseconds past them, 0 to 999999999.
struct ClockTime {
    std::time_t seconds = 0;
    long nanoseconds = 0;
};

// Failures that no errno value names well, each with a text of its own.
// The entry removed, or about to be, is not the file written, as its name
// now leads to another file.
constexpr int kNameLeadsElsewhere = -1;
// Another program holds the file in a way that keeps this run from it: open
// without sharing what the run asks for, mapped, or locked where it writes.
constexpr int kFileInUse = -2;

// Room for the longest path that the system resolves in one call, its
// terminating NUL included.
constexpr std::size_t kMostPathBytes = 4096;

// The entry that a name finally leads to once its links are followed, held
// open so that checking it and removing it need no second walk of the name.
// On POSIX systems `holder` is a descriptor of the directory that holds the
// entry, and `name` the entry's name there. On Windows `holder` is a handle
// of the file itself, opened for deletion, and `name` is unused.
struct FileEntry {
    std::intptr_t holder = -1;
    std::array<char, kMostPathBytes> name{};
};

// The system calls that the file handling makes, in one table so that tests
// can wrap them. Each returns 0, or the errno value of its failure or one of
// the failures above, never a stale one: EIO when the system gave none.
struct FileCalls {
    // Creates or truncates `path`, following links.
    int (*open_for_writing)(const char* path, int* fd);
    int (*write_some)(int fd, const char* bytes, std::size_t size, std::size_t* written);
    int (*identify)(int fd, FileIdentity* identity);
    // Truncates the open file to length 0: every name of it then holds nothing.
    int (*empty)(int fd);
    int (*duplicate)(int fd, int* copy);
    int (*close)(int fd);
    // Reads the system's clock to its finest step.
    int (*read_clock)(ClockTime* now);
    // Sets the modification time of the open file; its access time stays.
    // The file system may keep a coarser or narrower time, or refuse it.
    int (*set_modified)(int fd, const ClockTime& time);
    // On failure nothing is left held; on success release_entry lets go.
    int (*find_final_entry)(const char* path, FileEntry* entry);
    int (*identify_entry)(const FileEntry& entry, FileIdentity* identity);
    // Removes the entry, which was found to be the file that `held`, a
    // descriptor of it, keeps open. kNameLeadsElsewhere when the entry
    // removed turns out to be another file's: one slipped in meanwhile.
    int (*remove_entry)(const FileEntry& entry, int held);
    void (*release_entry)(const FileEntry& entry);
};

// This system's calls; the build picks the POSIX or the Windows ones.
const FileCalls& system_file_calls();

#endif
