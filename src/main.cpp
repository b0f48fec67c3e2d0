// kivgen: writes one random input data set, "kiv.in0", for the task "kiv".

#include "generator.h"
#include "random_source.h"

#include <cstdio>
#include <cstring>
#include <ctime>

int main()
{
    constexpr const char* kFileName = "kiv.in0";

    // Whole seconds since the epoch, cut to 32 bits: runs within one second
    // write the same file.
    seed(static_cast<std::uint32_t>(std::time(nullptr)));
    const TestInput bytes = format_test_input(build_permutation());
    const int error = write_test_input(kFileName, bytes);
    if (error != 0) {
        // Nothing is left to do if even this fails.
        (void)std::fprintf(stderr, "kivgen: %s: %s\n", kFileName, std::strerror(error));
        return 1;
    }
    return 0;
}
