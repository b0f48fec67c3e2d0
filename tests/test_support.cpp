#include "test_support.h"

#include "random_source.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

TempDir::TempDir()
{
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ =
            std::filesystem::temp_directory_path() / ("kivgen-test-" + std::to_string(entropy()));
        if (std::filesystem::create_directory(path_)) {
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    // A test may have taken away write permission, which would stop the
    // removal for a user other than root.
    std::error_code ignored;
    for (std::filesystem::recursive_directory_iterator it(path_, ignored), end;
         !ignored && it != end; it.increment(ignored)) {
        // Not through links: a chain too long to follow must not stop it.
        if (std::filesystem::is_directory(it->symlink_status(ignored))) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(KIVGEN_TEST_DATA_DIR) / name;
}

std::string test_input_for_seed(std::uint32_t value)
{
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

std::optional<std::filesystem::path> pinned_file_for_seed(std::uint32_t value)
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
