#include "test_support.h"

#include "random_source.h"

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
