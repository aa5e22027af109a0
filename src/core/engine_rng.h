// The engine's one process-wide random generator (MT19937) and the draws built on it. The
// uniform draw and the shuffle are written out step by step rather than taken from the
// standard library, whose algorithms differ between implementations: seeded runs must give the
// same numbers everywhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace velkor::core {

// The shared generator, created on first use from the platform's non-deterministic source.
// The accessor itself takes no lock: every draw and reseed goes through engine_rng_mutex(),
// because GIL-free training calls in several threads reshuffle their loaders at once.
std::mt19937& engine_rng();

// Guards every use of engine_rng(): hold it for the whole sequence of draws of one consumer (a
// layer's weights, a loader's shuffle), so that each consumer's draws are consecutive. Never
// held while Python code runs.
std::mutex& engine_rng_mutex();

// Reseeds the shared generator with the standard MT19937 seeding, under the lock.
void set_seed(std::uint32_t seed);

// A value in 0 .. n-1 for 1 <= n <= 2^32, by rejection after scaling down: unbiased.
std::uint32_t uniform_below(std::mt19937& gen, std::uint64_t n);

// Permutes `a` in place, drawing positions two at a time while N * N < 2^32.
void shuffle(std::vector<int>& a, std::mt19937& gen);

// A float32 in [0, 1) from one 32-bit draw: the draw rounded to float32, times 2^-32, with
// draws that round up to 2^32 mapped to the largest float below 1.
float unit_float(std::mt19937& gen);

}  // namespace velkor::core
