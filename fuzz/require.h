// The fuzz targets' checks: a broken one names itself on standard error
// and aborts, which libFuzzer reports as a finding and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KX_REQUIRE(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
