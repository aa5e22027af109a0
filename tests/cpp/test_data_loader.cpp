// DataLoader: batch sizes per epoch, the order of rows with and without shuffling, the draws
// taken from the engine generator, owned copies, and the constructor's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data_loader.h"
#include "core/engine_rng.h"
#include "matrix_testing.h"

using lumarc::testing::mat;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::core::DataLoader;
using velkor::core::engine_rng;
using velkor::core::set_seed;

namespace {

// Sample i has features (i, 100 + i) and target -i, so every delivered row names its sample
// and a features row can be checked against its target row.
Matrix features(Index n) {
  Matrix x(n, 2);
  for (Index i = 0; i < n; ++i) x.row(i) << float(i), 100.0f + i;
  return x;
}
Matrix targets(Index n) {
  Matrix y(n, 1);
  for (Index i = 0; i < n; ++i) y(i, 0) = -float(i);
  return y;
}

// The samples of each batch of one epoch, checking as it goes that features and targets
// stay paired.
std::vector<std::vector<int>> epoch(DataLoader& loader) {
  std::vector<std::vector<int>> batches;
  Matrix xb, yb;
  while (loader.has_next_batch()) {
    const std::uint32_t expected = loader.next_batch_rows();
    loader.next_batch(xb, yb);
    EXPECT_EQ(xb.rows(), expected);
    EXPECT_EQ(xb.cols(), 2);
    EXPECT_EQ(yb.rows(), expected);
    std::vector<int> ids;
    for (Index r = 0; r < xb.rows(); ++r) {
      EXPECT_EQ(xb(r, 1), 100.0f + xb(r, 0));
      EXPECT_EQ(yb(r, 0), -xb(r, 0)) << "features and targets must stay paired";
      ids.push_back(int(xb(r, 0)));
    }
    batches.push_back(ids);
  }
  EXPECT_EQ(loader.next_batch_rows(), 0u);
  return batches;
}

std::vector<int> flatten(const std::vector<std::vector<int>>& batches) {
  std::vector<int> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::vector<int> identity(int n) {
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

void expect_construction_error(const Matrix& x, const Matrix& y, std::uint32_t batch,
                               const std::string& message) {
  try {
    DataLoader loader(x, y, batch, true, false);
    FAIL() << "expected a runtime_error: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace

struct BatchCase {
  const char* name;
  int rows;
  std::uint32_t batch_size;
  bool drop_last;
  std::vector<std::size_t> sizes;
};

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, SizesPerEpochWithAndWithoutShuffling) {
  const BatchCase& c = GetParam();
  for (bool shuffle : {false, true}) {
    DataLoader loader(features(c.rows), targets(c.rows), c.batch_size, shuffle, c.drop_last);
    for (int e = 0; e < 2; ++e) {
      std::vector<std::size_t> sizes;
      const auto batches = epoch(loader);
      for (const auto& b : batches) sizes.push_back(b.size());
      EXPECT_EQ(sizes, c.sizes) << "shuffle " << shuffle << ", epoch " << e;
      if (!c.drop_last) {
        std::vector<int> seen = flatten(batches);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, identity(c.rows)) << "an epoch delivers every sample once";
      }
      loader.reset();
    }
  }
}

const std::uint32_t kHugeBatch = std::numeric_limits<std::uint32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    DataLoader, Batches,
    ::testing::Values(BatchCase{"ten_by_four", 10, 4, false, {4, 4, 2}},
                      BatchCase{"ten_by_four_drop_last", 10, 4, true, {4, 4}},
                      BatchCase{"exact_fit", 8, 4, false, {4, 4}},
                      BatchCase{"exact_fit_drop_last", 8, 4, true, {4, 4}},
                      BatchCase{"one_short_batch", 3, 4, false, {3}},
                      BatchCase{"one_short_batch_drop_last", 3, 4, true, {}},
                      BatchCase{"single_rows", 3, 1, false, {1, 1, 1}},
                      BatchCase{"no_rows", 0, 4, false, {}},
                      // cursor + batch_size must not wrap around 2^32.
                      BatchCase{"huge_batch", 3, kHugeBatch, false, {3}},
                      BatchCase{"huge_batch_drop_last", 3, kHugeBatch, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataLoader, UnshuffledBatchesFollowTheGivenOrderEveryEpoch) {
  DataLoader loader(features(7), targets(7), 3, false, false);
  const std::vector<std::vector<int>> expected = {{0, 1, 2}, {3, 4, 5}, {6}};
  EXPECT_EQ(epoch(loader), expected);
  loader.reset();
  EXPECT_EQ(epoch(loader), expected);
}

TEST(DataLoader, ShuffleScattersRowsByAPermutationThatKeepsEvolving) {
  set_seed(42);
  std::mt19937 gen = engine_rng();  // the draws the loader is about to take
  DataLoader loader(features(10), targets(10), 4, true, false);
  std::vector<int> perm = identity(10);
  for (int e = 0; e < 3; ++e) {
    // Each epoch shuffles the previous permutation again, not the identity.
    velkor::core::shuffle(perm, gen);
    EXPECT_EQ(loader.indices, perm) << "epoch " << e;
    // Row i of the data lands at position perm[i]: epoch order j holds the i with perm[i] = j.
    std::vector<int> order(10);
    for (int i = 0; i < 10; ++i) order[perm[i]] = i;
    EXPECT_EQ(flatten(epoch(loader)), order) << "epoch " << e;
    EXPECT_TRUE(engine_rng() == gen) << "the loader draws exactly one shuffle per epoch";
    loader.reset();
  }
}

TEST(DataLoader, SameSeedSameBatches) {
  auto run = [] {
    set_seed(7);
    DataLoader a(features(20), targets(20), 6, true, false);
    DataLoader b(features(5), targets(5), 2, true, true);
    std::vector<std::vector<int>> all = epoch(a);
    for (const auto& batch : epoch(b)) all.push_back(batch);
    a.reset();
    for (const auto& batch : epoch(a)) all.push_back(batch);
    return all;
  };
  const auto first = run();
  EXPECT_EQ(run(), first);
}

TEST(DataLoader, SeededLoaderShufflesFromItsOwnGeneratorOnly) {
  set_seed(11);
  const std::mt19937 before = engine_rng();
  DataLoader loader(features(9), targets(9), 4, true, false, 123u);
  std::mt19937 own(123u);  // what the shared generator would be right after set_seed(123)
  std::vector<int> perm = identity(9);
  for (int e = 0; e < 3; ++e) {
    velkor::core::shuffle(perm, own);
    EXPECT_EQ(loader.indices, perm) << "epoch " << e;
    loader.reset();
  }
  EXPECT_TRUE(engine_rng() == before) << "a seeded loader never touches the shared generator";
}

TEST(DataLoader, NothingToShuffleDrawsNothing) {
  set_seed(3);
  const std::mt19937 before = engine_rng();
  DataLoader empty(Matrix(0, 2), Matrix(0, 1), 4, true, false);
  empty.reset();
  DataLoader single(features(1), targets(1), 4, true, false);
  single.reset();
  DataLoader ordered(features(9), targets(9), 4, false, false);
  ordered.reset();
  EXPECT_TRUE(engine_rng() == before);
  EXPECT_FALSE(empty.has_next_batch());
}

TEST(DataLoader, ResetMidEpochStartsAFreshOne) {
  DataLoader loader(features(10), targets(10), 4, true, false);
  Matrix xb, yb;
  loader.next_batch(xb, yb);
  EXPECT_EQ(loader.cursor, 4u);
  loader.reset();
  EXPECT_EQ(loader.cursor, 0u);
  std::vector<int> seen = flatten(epoch(loader));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, identity(10));
}

TEST(DataLoader, OwnsCopiesAndReusesOutputStorage) {
  Matrix x = features(8), y = targets(8);
  DataLoader loader(x, y, 4, false, false);
  x.setConstant(-1.0f);
  y.setConstant(-1.0f);

  Matrix xb, yb;
  loader.next_batch(xb, yb);
  const float* storage = xb.data();
  loader.next_batch(xb, yb);
  EXPECT_EQ(xb.data(), storage) << "a batch of the same size reuses the output storage";
  EXPECT_EQ(xb, mat({{4, 104}, {5, 105}, {6, 106}, {7, 107}}));
  EXPECT_EQ(yb, mat({{-4}, {-5}, {-6}, {-7}}));

  // An exhausted loader leaves the outputs alone.
  loader.next_batch(xb, yb);
  EXPECT_EQ(xb, mat({{4, 104}, {5, 105}, {6, 106}, {7, 107}}));
  EXPECT_EQ(loader.cursor, 8u);
}

TEST(DataLoader, ConstructorRefusals) {
  expect_construction_error(features(5), targets(4), 2,
                            "Features and Targets must have same row count.");
  // A batch size of 0 would deliver empty batches forever without moving the cursor.
  expect_construction_error(features(5), targets(5), 0,
                            "DataLoader: batch_size must be at least 1, got 0");
}
