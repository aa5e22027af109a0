// The engine RNG's draws: the unbiased integer draw, the float draw and the shuffle's sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/engine_rng.h"

using velkor::core::shuffle;
using velkor::core::uniform_below;
using velkor::core::unit_float;

TEST(EngineRng, SetSeedIsStandardMt19937Seeding) {
  velkor::core::set_seed(5489);
  // The first output of MT19937 under its reference seed 5489.
  EXPECT_EQ(velkor::core::engine_rng()(), 3499211612u);
  // The draw above has moved the engine on, so it is seeded again before its whole state is
  // compared with a fresh generator.
  velkor::core::set_seed(5489);
  EXPECT_EQ(velkor::core::engine_rng(), std::mt19937(5489));
}

TEST(EngineRng, UniformBelowScalesDownAndRejects) {
  std::mt19937 gen(5489);
  // A range of 2^32 is as wide as the generator's own, so the first output comes back unscaled.
  EXPECT_EQ(uniform_below(gen, std::uint64_t{1} << 32), 3499211612u);
  // 3499211612 / floor((2^32 - 1) / 10) = 8.14..., under the limit 4294967290.
  gen.seed(5489);
  EXPECT_EQ(uniform_below(gen, 10), 8u);

  // n = 2^31 + 1: scaling 1 and limit n, so every output >= n is rejected and drawn again.
  gen.seed(5489);
  // The twin repeats the rejection by hand: 3499211612 is above 2147483649, so at least the first
  // output is thrown away. Comparing the two states afterwards shows that the draw took exactly as
  // many outputs.
  std::mt19937 reference(5489);
  std::uint64_t expected;
  do expected = reference();
  while (expected >= (std::uint64_t{1} << 31) + 1);
  EXPECT_EQ(uniform_below(gen, (std::uint64_t{1} << 31) + 1), expected);
  EXPECT_EQ(gen, reference);
}

// As a float, an output of 2^32 - 128 or more rounds up to 2^32, which would scale to exactly 1
// and fall outside the half-open range.
TEST(EngineRng, UnitFloatRoundsToNearestAndStaysBelowOne) {
  std::mt19937 gen(1);
  for (int i = 0; i < 100000; ++i) {
    const float r = unit_float(gen);
    ASSERT_GE(r, 0.0f);
    ASSERT_LT(r, 1.0f);
  }
  gen.seed(5489);
  // The cast rounds 3499211612 to 3499211520, the nearest multiple of 256; scaling by a power of
  // two is then exact.
  EXPECT_EQ(unit_float(gen), static_cast<float>(3499211612u) * 0x1p-32f);
}

// One draw serves two neighbouring positions, its range being the product of theirs: 20 = 4 * 5
// for the last two of five. An even size has one position over, hence the leading 2.
struct ShuffleCase {
  int n;
  std::vector<std::uint64_t> ranges;  // the range of each uniform draw, in order
};

class ShuffleDraws : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(ShuffleDraws, ConsumeTheExpectedDraws) {
  const ShuffleCase& c = GetParam();
  std::vector<int> a(c.n);
  std::iota(a.begin(), a.end(), 0);
  std::mt19937 gen(77), reference(77);
  shuffle(a, gen);
  for (std::uint64_t range : c.ranges) uniform_below(reference, range);
  EXPECT_EQ(gen, reference);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < c.n; ++i) ASSERT_EQ(sorted[i], i) << "not a permutation";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShuffleDraws,
                         ::testing::Values(ShuffleCase{0, {}}, ShuffleCase{1, {}},
                                           ShuffleCase{2, {2}}, ShuffleCase{3, {6}},
                                           ShuffleCase{4, {2, 12}}, ShuffleCase{5, {6, 20}},
                                           ShuffleCase{6, {2, 12, 30}}));

TEST(EngineRng, ShuffleOfFourFollowsItsDraws) {
  std::mt19937 gen(3), reference(3);
  std::vector<int> a{10, 11, 12, 13};
  shuffle(a, gen);
  std::vector<int> b{10, 11, 12, 13};
  const auto j = uniform_below(reference, 2);
  std::swap(b[1], b[j]);
  // One draw below 12 holds two indices: x = 7 swaps b[2] with b[1], then b[3] with itself.
  const auto x = uniform_below(reference, 12);
  std::swap(b[2], b[x / 4]);
  std::swap(b[3], b[x % 4]);
  EXPECT_EQ(a, b);
}

// At this size the draws are no longer paired: ranges 2 to 65536 give 65535 separate draws.
TEST(EngineRng, LargeListsDrawOncePerPosition) {
  const int n = 65536;
  std::vector<int> a(n);
  std::iota(a.begin(), a.end(), 0);
  std::mt19937 gen(9), reference(9);
  shuffle(a, gen);
  for (std::uint64_t i = 1; i < static_cast<std::uint64_t>(n); ++i) uniform_below(reference, i + 1);
  EXPECT_EQ(gen, reference);
}
