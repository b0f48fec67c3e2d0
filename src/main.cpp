// kivgen: writes one random input data set, "kiv.in0", for the task "kiv".

#include "run.h"

#include <cstdio>
#include <ctime>

int main() { return run(std::time(nullptr), stderr); }
