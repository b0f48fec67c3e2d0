// Races against write_in_place's clean-up, through the hooks of the faulty
// calls: directories swapped, decoys slipped in, names given to other
// files, freed inode numbers taken, links chained and re-pointed. The
// clean-up must remove the written file and nothing else.

#include "output_file.h"

#include "faulty_file_calls.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrecious = "a file that the run never wrote\n";

std::string precious_file() { return std::string("file: ") + kPrecious; }

// Where the run works from, and the name it writes there.
struct SwapCase {
    const char* name;
    const char* working_directory;  // below the shared directory
    const char* path;
};

void PrintTo(const SwapCase& swap, std::ostream* out) { *out << swap.name; }

class WriteInPlaceSwap : public WriteInPlaceFaults, public testing::WithParamInterface<SwapCase> {};

// Someone who may write the shared directory swaps the run's directory for
// one of theirs, whose "kiv.in0" is another name of a file that the run never
// wrote, between the clean-up's check and its removal.
TEST_P(WriteInPlaceSwap, CannotTurnTheCleanUpOnAnotherFile)
{
    const SwapCase& swap = GetParam();
    const ScratchDir shared;
    const fs::path victim = shared.path() / "victim";
    const fs::path decoy = shared.path() / "decoy";
    fs::create_directory(victim);
    fs::create_directory(decoy);
    write_bytes(shared.path() / "precious.txt", kPrecious);
    std::error_code error;
    fs::create_hard_link(shared.path() / "precious.txt", decoy / "kiv.in0", error);
    if (error) {
        GTEST_SKIP() << "cannot make a hard link here: " << error.message();
    }
    disk_full_after_100_bytes();
    std::error_code swap_error;
    bool hook_ran = false;
    const ScopedHook hook(injected.after_identifying_entry, [&](FileIdentity* /*identity*/) {
        hook_ran = true;
        const fs::path aside = shared.path() / "aside";
        fs::rename(victim, aside, swap_error);
        if (!swap_error) {
            fs::rename(decoy, victim, swap_error);
        }
        if (!swap_error) {
            fs::rename(aside, decoy, swap_error);
        }
    });

    WriteResult result;
    {
        const InDirectory in(shared.path() / swap.working_directory);
        result = write_in_place(swap.path, pinned_bytes(), kPinnedSecond, faulty_calls());
    }
    // A clean-up that never identifies the entry never meets the swap: that
    // is a fault, not a reason to skip.
    ASSERT_TRUE(hook_ran) << "the clean-up never identified the entry; result " << result.error
                          << ", " << result.empty_error << ", " << result.removal_error;
    if (swap_error) {
        GTEST_SKIP() << "this system cannot rename the directory: " << swap_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
    Snapshot found = snapshot(shared.path());
    // The written file, now in "decoy", is removed.
#ifdef _WIN32
    // wine, which deletes on close by name, leaves it when its name has
    // moved: empty, then.
    const auto written = found.find("decoy/kiv.in0");
    if (written != found.end()) {
        EXPECT_EQ(written->second, "file: ");
        found.erase(written);
    }
#endif
    EXPECT_EQ(found, (Snapshot{{"decoy", "directory"},
                               {"precious.txt", precious_file()},
                               {"victim", "directory"},
                               {"victim/kiv.in0", precious_file()}}));
}

INSTANTIATE_TEST_SUITE_P(Directories, WriteInPlaceSwap,
                         testing::Values(SwapCase{"WorkingDirectory", "victim", "kiv.in0"},
                                         SwapCase{"DirectoryOnThePath", ".", "victim/kiv.in0"}),
                         testing::PrintToStringParamName());

// The name was given to another file after the write failed: the clean-up
// must see that and leave the name alone.
TEST_F(WriteInPlaceFaults, ANameThatNowHoldsAnotherFileIsLeftAlone)
{
    const ScratchDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    write_bytes(dir.path() / "precious.txt", kPrecious);
    disk_full_after_100_bytes();
    std::error_code rename_error;
    std::error_code link_error;
    const ScopedHook hook(injected.before_finding_entry, [&] {
        fs::rename(file, dir.path() / "written.in0", rename_error);
        if (!rename_error) {
            fs::create_hard_link(dir.path() / "precious.txt", file, link_error);
        }
    });

    const WriteResult result = write_pinned(file);
    // A file in a directory of one's own can always be renamed, unless the
    // way the run opened it forbids that (on Windows, not sharing deletion).
    ASSERT_FALSE(rename_error) << "the file that the run holds cannot be renamed: "
                               << rename_error.message();
    if (link_error) {
        GTEST_SKIP() << "cannot make a hard link here: " << link_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", precious_file()},
                                              {"precious.txt", precious_file()},
                                              {"written.in0", "file: "}}));
}

// A name whose file differs from the written one in any part of its
// identity is another file's.
struct IdentityChange {
    const char* name;
    void (*change)(FileIdentity* identity);
};

void PrintTo(const IdentityChange& change, std::ostream* out) { *out << change.name; }

class WriteInPlaceIdentity : public WriteInPlaceFaults,
                             public testing::WithParamInterface<IdentityChange> {};

TEST_P(WriteInPlaceIdentity, ANameOfAnotherFileIsLeftAlone)
{
    const IdentityChange& difference = GetParam();
    const ScratchDir dir;
    disk_full_after_100_bytes();
    const ScopedHook hook(injected.after_identifying_entry, difference.change);

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "file: "}}));
}

INSTANTIATE_TEST_SUITE_P(
    Differences, WriteInPlaceIdentity,
    testing::Values(
        IdentityChange{"OnlyTheVolume", [](FileIdentity* id) { id->volume ^= 1U; }},
        IdentityChange{"OnlyTheIndexLowBits", [](FileIdentity* id) { id->index[0] ^= 1U; }},
        IdentityChange{"OnlyTheIndexHighBits", [](FileIdentity* id) { id->index[1] ^= 1U; }}),
    testing::PrintToStringParamName());

// Between the check and the removal, the written file is moved away and a
// decoy takes its name. No system removes a name by descriptor: on POSIX
// systems the decoy goes, and the result says so. On Windows the removal
// goes through a handle of the checked file itself, so the decoy stays;
// the written file is gone, or, under wine, which deletes by name, stays
// empty.
TEST_F(WriteInPlaceFaults, ANameSlippedInBeforeTheRemovalIsReported)
{
    const ScratchDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    disk_full_after_100_bytes();
    std::error_code swap_error;
    const ScopedHook hook(injected.before_removing_entry, [&] {
        fs::rename(file, dir.path() / "moved.in0", swap_error);
        if (!swap_error) {
            write_bytes(file, kPrecious);
        }
    });

    const WriteResult result = write_pinned(file);
    // As above: only the way the run opened the file could forbid this.
    ASSERT_FALSE(swap_error) << "the file that the run holds cannot be moved: "
                             << swap_error.message();

    EXPECT_EQ(result.error, EFBIG);
#ifdef _WIN32
    EXPECT_EQ(result.removal_error, 0);
    Snapshot found = snapshot(dir.path());
    const auto moved = found.find("moved.in0");
    if (moved != found.end()) {
        EXPECT_EQ(moved->second, "file: ");
        found.erase(moved);
    }
    EXPECT_EQ(found, (Snapshot{{"kiv.in0", precious_file()}}));
#else
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"moved.in0", "file: "}}));
#endif
}

#ifndef _WIN32
std::uint64_t inode_of(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
    return static_cast<std::uint64_t>(status.st_ino);
}

// Whether a new file on the file system of `directory` gets the inode number
// that a file removed just before had: ext4 gives it at once, tmpfs never.
// Files that other processes make meanwhile may take it first, so a few
// rounds are tried.
bool freed_inode_numbers_are_reused(const fs::path& directory)
{
    for (int round = 0; round < 10; ++round) {
        const fs::path probe = directory / "probe";
        write_bytes(probe, "");
        const std::uint64_t freed = inode_of(probe);
        fs::remove(probe);
        const fs::path next = directory / ("probe-" + std::to_string(round));
        write_bytes(next, "");
        if (inode_of(next) == freed) {
            return true;
        }
    }
    return false;
}

// After the write fails, someone removes "kiv.in0", a file that the run
// never wrote is saved elsewhere, and "kiv.in0" is made a link to it. Were
// the written file let go before its clean-up, the saved file could take
// its inode number, pass the check and be removed.
TEST_F(WriteInPlaceFaults, AFileThatTakesAFreedInodeNumberStays)
{
    const ScratchDir dir;
    const fs::path work = dir.path() / "work";
    const fs::path victims = dir.path() / "victims";
    fs::create_directory(work);
    fs::create_directory(victims);
    if (!freed_inode_numbers_are_reused(victims)) {
        GTEST_SKIP() << "the file system of " << victims
                     << " does not give a freed inode number to the next new file";
    }
    const fs::path file = work / "kiv.in0";
    disk_full_after_100_bytes();
    int reused = 0;
    const ScopedHook hook(injected.before_finding_entry, [&] {
        fs::remove(file);
        fs::path victim;
        for (int attempt = 0; attempt < 100 && reused == 0; ++attempt) {
            victim = victims / ("precious-" + std::to_string(attempt));
            write_bytes(victim, kPrecious);
            reused = inode_of(victim) == injected.written->index[0] ? 1 : 0;
        }
        fs::create_symlink(victim, file);
    });

    const WriteResult result = write_pinned(file);

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(reused, 0) << "a new file took the inode number of the held file";
    for (const auto& [name, entry] : snapshot(victims)) {
        if (name.rfind("precious-", 0) == 0) {
            EXPECT_EQ(entry, precious_file()) << name;
        }
    }
    EXPECT_EQ(std::count_if(fs::directory_iterator(victims), fs::directory_iterator(),
                            [](const fs::directory_entry& entry) {
                                return entry.path().filename().string().rfind("precious-", 0) == 0;
                            }),
              100);
}

// A chain of `count` links in `directory`, "kiv.in0" first, each to the
// next, the last to `target`.
void make_link_chain(const fs::path& directory, int count, const fs::path& target)
{
    for (int link = 0; link < count; ++link) {
        const std::string name = link == 0 ? "kiv.in0" : "link-" + std::to_string(link);
        const fs::path next =
            link == count - 1 ? target : fs::path("link-" + std::to_string(link + 1));
        fs::create_symlink(next, directory / name);
    }
}

// `name` in the working directory, in a link text of `length` bytes: the
// slashes after "." change nothing.
std::string padded_target(const std::string& name, std::size_t length)
{
    return "." + std::string(length - 1 - name.size(), '/') + name;
}

struct LinkCase {
    const char* name;
    int links;
    std::size_t target_length;  // 0: "target.in0" as it is
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class WriteInPlaceLinks : public WriteInPlaceFaults,
                          public testing::WithParamInterface<LinkCase> {};

// What the system follows when it opens the name, the clean-up follows
// too: it removes the final target, and the links stay.
TEST_P(WriteInPlaceLinks, TheFinalTargetIsRemovedAndTheLinksStay)
{
    const LinkCase& link = GetParam();
    const ScratchDir dir;
    const std::string target = link.target_length == 0
                                   ? std::string("target.in0")
                                   : padded_target("target.in0", link.target_length);
    ASSERT_EQ(target.size(), link.target_length == 0 ? 10 : link.target_length);
    write_bytes(dir.path() / "target.in0", old_file_bytes());
    make_link_chain(dir.path(), link.links, target);
    Snapshot expected = snapshot(dir.path());
    expected.erase("target.in0");
    disk_full_after_100_bytes();

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(snapshot(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Chains, WriteInPlaceLinks,
                         testing::Values(LinkCase{"ThreeLinks", 3, 0},
                                         LinkCase{"FortyLinks", 40, 0},
                                         LinkCase{"ATargetOf4095Bytes", 1, 4095}),
                         testing::PrintToStringParamName());

// After the write, the link that "kiv.in0" is gets pointed elsewhere: the
// clean-up follows it as it now is, and removes nothing that is not the
// written file.
struct RepointCase {
    const char* name;
    // Points the link "kiv.in0" in `directory` at another place.
    void (*repoint)(const fs::path& directory);
    int removal_error;
    bool under_the_root = false;
};

void PrintTo(const RepointCase& repoint, std::ostream* out) { *out << repoint.name; }

void repoint(const fs::path& directory, const fs::path& target)
{
    fs::remove(directory / "kiv.in0");
    fs::create_symlink(target, directory / "kiv.in0");
}

// Whether opening "/" gives the directory that holds `top`. qemu-user
// opens an absolute path in the target's library tree when it is there,
// and "/" always is.
bool root_opens_as_the_root_of(const fs::path& top)
{
    const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    const bool found = root >= 0 && fstat(root, &opened) == 0;
    if (root >= 0) {
        close(root);
    }
    struct stat above_top {};
    return found && stat((top / "..").c_str(), &above_top) == 0 &&
           opened.st_dev == above_top.st_dev && opened.st_ino == above_top.st_ino;
}

class WriteInPlaceRepointedLink : public WriteInPlaceFaults,
                                  public testing::WithParamInterface<RepointCase> {};

TEST_P(WriteInPlaceRepointedLink, IsFollowedAsItNowIs)
{
    const RepointCase& repointed = GetParam();
    const ScratchDir dir;
    const fs::path top = fs::path("/") / *std::next(dir.path().begin());
    if (repointed.under_the_root && !root_opens_as_the_root_of(top)) {
        GTEST_SKIP() << "\"/\" is not the root that holds " << top
                     << " here, as under an emulator that maps it";
    }
    fs::create_directory(dir.path() / "elsewhere");
    write_bytes(dir.path() / "elsewhere" / "precious.txt", kPrecious);
    write_bytes(dir.path() / "target.in0", old_file_bytes());
    fs::create_symlink("target.in0", dir.path() / "kiv.in0");
    disk_full_after_100_bytes();
    const ScopedHook hook(injected.before_finding_entry, [&] { repointed.repoint(dir.path()); });

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, repointed.removal_error);
    EXPECT_EQ(read_bytes(dir.path() / "target.in0"), "") << "the written file is not empty";
    EXPECT_TRUE(fs::is_directory(dir.path() / "elsewhere"));
    EXPECT_EQ(read_bytes(dir.path() / "elsewhere" / "precious.txt"), kPrecious);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteInPlaceRepointedLink,
    testing::Values(
        // The chain the system would no longer follow either.
        RepointCase{"AChainOf41Links",
                    [](const fs::path& directory) {
                        fs::remove(directory / "kiv.in0");
                        make_link_chain(directory, 41, "target.in0");
                    },
                    ELOOP},
        // The first directory of the scratch path, directly under the root;
        // nothing is written there.
        RepointCase{"AnEntryUnderTheRoot",
                    [](const fs::path& directory) {
                        repoint(directory, fs::path("/") / *std::next(directory.begin()));
                    },
                    kNameLeadsElsewhere, true},
        RepointCase{"ADirectoryNamedWithASlash",
                    [](const fs::path& directory) { repoint(directory, "elsewhere/"); },
                    kNameLeadsElsewhere},
        // A file of the test's own, by its absolute path.
        RepointCase{"AFileByItsAbsolutePath",
                    [](const fs::path& directory) {
                        repoint(directory, fs::absolute(directory / "elsewhere" / "precious.txt"));
                    },
                    kNameLeadsElsewhere}),
    testing::PrintToStringParamName());
#endif

}  // namespace
