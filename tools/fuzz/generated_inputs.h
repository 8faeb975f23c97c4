// The standalone drivers' shared part: how many inputs to make and the
// seeded generator they are made with, from `driver [runs] [seed]`, so that a
// failing run can be repeated exactly.
#pragma once
#include <cstdint>
#include <cstdlib>

struct GeneratedInputs {
  long runs;
  std::uint64_t seed;
  GeneratedInputs(int argc, char **argv)
      : runs(argc > 1 ? std::atol(argv[1]) : 100000),
        seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261222) {}
  // xorshift64: fast, and the same sequence on every platform.
  std::uint64_t next() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};
