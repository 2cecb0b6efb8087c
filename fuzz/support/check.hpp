#pragma once

#include <cstdio>
#include <cstdlib>

// A property a harness asserts: when it does not hold, the input is a finding. Aborting lets
// libFuzzer save the input and makes the replay test fail.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
