// The engine's one process-wide random generator (MT19937) and the draws built on it. The
// uniform draw and the shuffle are written out step by step rather than taken from the
// standard library, whose algorithms differ between implementations: seeded runs must give the
// same numbers everywhere.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace velkor::core {

// The shared generator, created on first use from the platform's non-deterministic source.
// Unguarded: callers draw with the GIL held or inside a training call that owns the engine.
std::mt19937& engine_rng();

// Reseeds the shared generator with the standard MT19937 seeding.
void set_seed(std::uint32_t seed);

// A value in 0 .. n-1 for 1 <= n <= 2^32, by rejection after scaling down: unbiased.
std::uint32_t uniform_below(std::mt19937& gen, std::uint64_t n);

// Permutes `a` in place, drawing positions two at a time while N * N < 2^32.
void shuffle(std::vector<int>& a, std::mt19937& gen);

// A float32 in [0, 1) from one 32-bit draw: the draw rounded to float32, times 2^-32, with
// draws that round up to 2^32 mapped to the largest float below 1.
float unit_float(std::mt19937& gen);

}  // namespace velkor::core
