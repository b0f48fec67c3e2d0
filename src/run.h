#ifndef KIVGEN_RUN_H
#define KIVGEN_RUN_H

#include "output_file.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

// The name of the file a run writes, in the current working directory.
constexpr const char* kFileName = "kiv.in0";

// The seed for a clock reading: its whole seconds since the epoch modulo
// 2^32. None for the value std::time gives when the clock cannot be read.
std::optional<std::uint32_t> seed_for_clock(std::time_t clock_reading);

// Reports the failed write `result` on `diagnostics`: one line for the
// failure, and one more for each step of cleaning up that failed.
void report_write_failure(const WriteResult& result, std::FILE* diagnostics);

// The whole run, given the clock's reading as std::time returns it: seeds
// the random source with it, writes kFileName with a modification time
// within that second (see write_in_place), and reports a failure on
// `diagnostics`: one line, and one more for each step of cleaning up the
// incomplete file that failed. Returns the exit status.
int run(std::time_t clock_reading, std::FILE* diagnostics);

#endif
