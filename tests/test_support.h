#ifndef KIVGEN_TEST_SUPPORT_H
#define KIVGEN_TEST_SUPPORT_H

#include "generator.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A new empty directory under the system's temporary directory, removed
// with all it holds when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes `directory` the working directory for the object's lifetime.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& directory)
        : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(directory);
    }
    ~InDirectory() { std::filesystem::current_path(previous_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);

void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// A file under tests/data.
std::filesystem::path fixture(const std::string& name);

// The bytes that the tool writes for `value`.
std::string test_input_for_seed(std::uint32_t value);

// A seed and the file under tests/data that holds its bytes, made by
// tests/data/make_pinned.py apart from the code under test.
struct PinnedSeed {
    std::uint32_t seed_value;
    const char* fixture_name;
};

const std::vector<PinnedSeed>& pinned_seeds();

// The pinned file of `value`, if there is one.
std::optional<std::filesystem::path> pinned_file_for_seed(std::uint32_t value);

#endif
