// The one argument of the decoder's signal benchmarks besides Google Benchmark's own: the length of each signal.
#ifndef AMBREL_BENCH_SECONDS_H
#define AMBREL_BENCH_SECONDS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads --seconds=N from what benchmark::Initialize left in argv into *seconds. true, or false after telling on stderr
// of an unknown argument or a length that is not positive.
inline bool bench_read_seconds(int argc, char **argv, double *seconds)
{
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--seconds=", 10) != 0) {
            std::fprintf(stderr, "unknown argument %s (use --seconds=N and the benchmark options)\n", argv[i]);
            return false;
        }
        *seconds = std::atof(argv[i] + 10);
    }
    if (*seconds <= 0) {
        std::fprintf(stderr, "--seconds needs a positive number\n");
        return false;
    }
    return true;
}

#endif
