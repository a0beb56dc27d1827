#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target holds the code to: when it fails, the fuzzer
// records the input as a crash, like any sanitizer report.
#define FUZZ_CHECK(condition, what)                                                                   \
    do                                                                                                \
    {                                                                                                 \
        if (!(condition))                                                                             \
        {                                                                                             \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, what);       \
            std::abort();                                                                             \
        }                                                                                             \
    } while (false)
