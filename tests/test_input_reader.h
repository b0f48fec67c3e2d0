#ifndef KIVGEN_TEST_INPUT_READER_H
#define KIVGEN_TEST_INPUT_READER_H

#include <string>
#include <utility>
#include <vector>

// A strict reader of "kiv.in0", written apart from the tool's own formatting
// code so that the two cannot share a mistake.
struct ReadResult {
    std::string error;  // the first fault found; empty when the file is well-formed
    std::vector<std::pair<int, int>> pairs;  // lines 2 to 51, in order
};

ReadResult read_test_input(const std::string& bytes);

#endif
