// check_test_input: checks "kiv.in0" in the current directory with the
// strict reader, and that it is the only entry there. Exits 0 when both
// hold; otherwise says why.

#include "test_input_reader.h"
#include "test_support.h"

#include <filesystem>
#include <iostream>
#include <string>

int main()
{
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        ++entries;
        if (entry.path().filename() != "kiv.in0") {
            std::cerr << "unexpected entry: " << entry.path().filename() << '\n';
            return 1;
        }
    }
    if (entries != 1) {
        std::cerr << "no kiv.in0\n";
        return 1;
    }
    const std::string bytes = read_bytes("kiv.in0");
    const ReadResult file = read_test_input(bytes);
    if (!file.error.empty()) {
        std::cerr << "kiv.in0: " << file.error << '\n';
        return 1;
    }
    return 0;
}
