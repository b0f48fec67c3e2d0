// scratch_root make|remove DIRECTORY: the root below which every test of a
// build tree makes its scratch directories, for CTest to make before the
// tests and to remove after them, with whatever a killed test left there:
// trees deeper than PATH_MAX and directories without permissions included.
// Making it first removes what an earlier run left.

#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Whether `directory` is no longer there.
bool gone(const std::string& directory)
{
    struct stat status {};
    return lstat(directory.c_str(), &status) != 0 && errno == ENOENT;
}

// Only a directory of this user's own is ever removed or used.
bool ours_or_absent(const std::string& directory)
{
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

int fail(const std::string& directory, const char* what)
{
    std::cerr << "scratch_root: " << directory << ": " << what << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: scratch_root make|remove DIRECTORY\n";
        return 2;
    }
    const std::string action = argv[1];
    const std::string directory = argv[2];
    if (action != "make" && action != "remove") {
        std::cerr << "scratch_root: unknown action " << action << '\n';
        return 2;
    }
    if (!ours_or_absent(directory)) {
        return fail(directory, "in the way: not a directory of this user's own");
    }
    remove_tree(directory);
    if (!gone(directory)) {
        return fail(directory, "cannot be removed");
    }
    if (action == "remove") {
        return 0;
    }
    // Searchable by all, as some tests drop to uid 65534 below it.
    if (mkdir(directory.c_str(), S_IRWXU) != 0 ||
        chmod(directory.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) != 0) {
        return fail(directory, std::strerror(errno));
    }
    return 0;
}
