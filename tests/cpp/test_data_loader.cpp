// DataLoader: batch sizes per epoch, the order of rows with and without shuffling, the draws
// taken from the engine generator, owned copies, borrowed views (the same batches as the
// copies), and the constructors' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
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
using velkor::core::MatrixSpan;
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
  // Starts wherever the cursor stands and leaves the loader exhausted, so callers reset it between
  // epochs.
  std::vector<std::vector<int>> batches;
  Matrix xb, yb;
  while (loader.has_next_batch()) {
    // Read before next_batch, which moves the cursor on to the following batch.
    const std::uint32_t expected = loader.next_batch_rows();
    loader.next_batch(xb, yb);
    EXPECT_EQ(xb.rows(), expected);
    EXPECT_EQ(xb.cols(), 2);
    EXPECT_EQ(yb.rows(), expected);
    std::vector<int> ids;
    for (Index r = 0; r < xb.rows(); ++r) {
      // Exact comparison is sound here: the values are small integers, which float holds without
      // rounding.
      EXPECT_EQ(xb(r, 1), 100.0f + xb(r, 0));
      EXPECT_EQ(yb(r, 0), -xb(r, 0)) << "features and targets must stay paired";
      ids.push_back(int(xb(r, 0)));
    }
    batches.push_back(ids);
  }
  // Also holds when drop_last leaves a tail: 10 rows by 4 end with two rows undelivered, and the
  // count must still be 0.
  EXPECT_EQ(loader.next_batch_rows(), 0u);
  return batches;
}

// A loader that borrows x and y, which it shares the ownership of (as the bindings hand it the
// caller's arrays); `keep` gets a handle on the shared data when given.
std::unique_ptr<DataLoader> borrowing(Matrix x, Matrix y, std::uint32_t batch, bool shuffle,
                                      bool drop_last, std::optional<std::uint32_t> seed = {},
                                      std::weak_ptr<const void>* keep = nullptr) {
  // The matrices move into the shared pair before the spans are taken, so the spans point at
  // storage the pair owns. Handing the shared_ptr to the loader later moves the handle, not the
  // pair, and the pointers stay valid.
  auto data = std::make_shared<std::pair<Matrix, Matrix>>(std::move(x), std::move(y));
  // A weak handle does not prolong the data's life, so a test can tell from it when the loader
  // lets go.
  if (keep) *keep = data;
  const MatrixSpan xv{data->first.data(), data->first.rows(), data->first.cols()};
  const MatrixSpan yv{data->second.data(), data->second.rows(), data->second.cols()};
  return std::make_unique<DataLoader>(xv, yv, batch, shuffle, drop_last, seed, std::move(data));
}

// Gives both kinds of loader the same arguments, so that a test can loop over `borrow`. The
// borrowing branch copies x and y into its own shared pair, so the caller's matrices may go before
// the loader does.
std::unique_ptr<DataLoader> make_loader(bool borrow, const Matrix& x, const Matrix& y,
                                        std::uint32_t batch, bool shuffle, bool drop_last,
                                        std::optional<std::uint32_t> seed = {}) {
  if (borrow) return borrowing(x, y, batch, shuffle, drop_last, seed);
  return std::make_unique<DataLoader>(x, y, batch, shuffle, drop_last, seed);
}

// Drops the batch boundaries and keeps the order: {{0, 1, 2}, {3}} becomes {0, 1, 2, 3}.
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

// Returns void because FAIL() returns from the enclosing function. An exception that is not a
// runtime_error is not caught here and fails the test through GoogleTest.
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
  // Expected rows of each batch in delivery order; empty when the epoch delivers none.
  std::vector<std::size_t> sizes;
};

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, SizesPerEpochWithAndWithoutShufflingCopyingOrBorrowing) {
  const BatchCase& c = GetParam();
  for (bool borrow : {false, true}) {
    for (bool shuffle : {false, true}) {
      // No seed is passed, so shuffled orders depend on the shared generator's current state. The
      // checks below therefore look at batch sizes and at the sorted samples, not at the order.
      auto made = make_loader(borrow, features(c.rows), targets(c.rows), c.batch_size, shuffle,
                              c.drop_last);
      DataLoader& loader = *made;
      for (int e = 0; e < 2; ++e) {
        std::vector<std::size_t> sizes;
        const auto batches = epoch(loader);
        for (const auto& b : batches) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.sizes) << "borrow " << borrow << ", shuffle " << shuffle << ", epoch "
                                  << e;
        // With drop_last an epoch may leave samples out, as 10 rows by 4 deliver just 8, so
        // completeness is checked without it. After sorting, a missing or repeated sample differs
        // from 0..n-1.
        if (!c.drop_last) {
          std::vector<int> seen = flatten(batches);
          std::sort(seen.begin(), seen.end());
          EXPECT_EQ(seen, identity(c.rows)) << "an epoch delivers every sample once";
        }
        loader.reset();
      }
    }
  }
}

// At cursor 3 a 32-bit sum with this batch size would give 3 + 4294967295 = 2, which is below the
// 3 rows and would look like room for another batch.
const std::uint32_t kHugeBatch = std::numeric_limits<std::uint32_t>::max();

// Most shapes come with and without drop_last, so the pair differs in the short last batch alone.
// The names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(DataLoader, Batches,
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
                                           BatchCase{
                                               "huge_batch_drop_last", 3, kHugeBatch, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seven rows by three leave a short last batch, and the second pass shows that reset() brings back
// the same order.
TEST(DataLoader, UnshuffledBatchesFollowTheGivenOrderEveryEpoch) {
  DataLoader loader(features(7), targets(7), 3, false, false);
  const std::vector<std::vector<int>> expected = {{0, 1, 2}, {3, 4, 5}, {6}};
  EXPECT_EQ(epoch(loader), expected);
  loader.reset();
  EXPECT_EQ(epoch(loader), expected);
}

TEST(DataLoader, ShuffleScattersRowsByAPermutationThatKeepsEvolving) {
  // The order of these steps matters: the constructor already draws the first epoch's shuffle, so
  // the generator is seeded and copied before the loader exists. A copy taken afterwards would run
  // one shuffle ahead of it.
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
    // This inverts the permutation: with perm = {2, 0, 1}, row 0 goes to position 2, row 1 to 0
    // and row 2 to 1, so the epoch delivers {1, 2, 0}.
    for (int i = 0; i < 10; ++i) order[perm[i]] = i;
    EXPECT_EQ(flatten(epoch(loader)), order) << "epoch " << e;
    // Comparing generators compares their whole state, so one draw too many or too few shows. It
    // is done after the epoch's batches and before reset(), which draws the next shuffle;
    // gathering batches must draw nothing.
    EXPECT_TRUE(engine_rng() == gen) << "the loader draws exactly one shuffle per epoch";
    loader.reset();
  }
}

// Two loaders take turns on the shared generator: a's constructor, b's constructor, then a's
// reset. The seed is set inside `run`, so both calls start from the same state; b also drops one
// of its 5 samples, and the shuffle decides which.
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
  // Kept outside the loop, as is `perm`: reset() must continue the loader's own random stream, not
  // start again from the seed.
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
  // Each loader below is constructed and reset, the two moments at which a shuffle could draw. No
  // rows, a single row and shuffling turned off must all leave this state unchanged.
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

// One batch of 4 is taken and the other 6 rows are abandoned. The next epoch must hold all ten
// samples again, which it could not if the cursor stayed at 4.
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
  // Overwriting the sources after construction would show as -1 in the batches if the loader still
  // read from them.
  x.setConstant(-1.0f);
  y.setConstant(-1.0f);

  Matrix xb, yb;
  loader.next_batch(xb, yb);
  // Taken after the first batch, which gives the outputs their size; the second is also 4 x 2, so
  // no new allocation is needed.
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

// The borrowing loader gathers rows by index where the copying one reorders a copy: for the same
// seed it must deliver the same batches, bit for bit, epoch after epoch.
TEST(DataLoader, BorrowingDeliversTheCopyingLoadersBatches) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // 37 rows by 8 make four full batches and one of 5 rows, so three epochs give 15 batches, or 12
  // with drop_last.
  Matrix x(37, 5), y(37, 3);
  for (Index i = 0; i < x.size(); ++i) x.data()[i] = uniform(gen);
  for (Index i = 0; i < y.size(); ++i) y.data()[i] = uniform(gen);
  // Every batch of three epochs, features and targets side by side.
  const auto batches = [](DataLoader& loader) {
    std::vector<Matrix> all;
    for (int e = 0; e < 3; ++e) {
      Matrix xb, yb;
      while (loader.has_next_batch()) {
        loader.next_batch(xb, yb);
        // Joined into one matrix, so a single comparison also catches features paired with the
        // wrong targets.
        Matrix both(xb.rows(), xb.cols() + yb.cols());
        both << xb, yb;
        all.push_back(both);
      }
      loader.reset();
    }
    return all;
  };
  const std::optional<std::uint32_t> seeds[] = {std::nullopt, 9u};
  for (bool shuffle : {false, true}) {
    for (bool drop_last : {false, true}) {
      for (const auto& seed : seeds) {
        // Set again before each of the two loaders, because one without its own seed shuffles from
        // the shared generator and both must start from the same state.
        set_seed(21);
        DataLoader copying(x, y, 8, shuffle, drop_last, seed);
        const std::vector<Matrix> expected = batches(copying);
        set_seed(21);
        const std::vector<Matrix> got = batches(*borrowing(x, y, 8, shuffle, drop_last, seed));
        // Fatal on a mismatch, since the loop below indexes `expected` by the size of `got`.
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(got.size(), drop_last ? 12u : 15u);
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i], expected[i]) << "shuffle " << shuffle << ", drop_last " << drop_last
                                         << ", seeded " << seed.has_value() << ", batch " << i;
        }
      }
    }
  }
}

TEST(DataLoader, BorrowingReadsInPlaceAndKeepsItsOwner) {
  std::weak_ptr<const void> data;
  auto loader = borrowing(features(8), targets(8), 4, false, false, {}, &data);
  EXPECT_TRUE(loader->borrows());
  EXPECT_EQ(loader->X.size(), 0) << "no copy of the data";
  EXPECT_EQ(loader->rows(), 8);
  EXPECT_EQ(loader->feature_cols(), 2);
  EXPECT_EQ(loader->target_cols(), 1);
  // Fatal on failure, because the handle is locked and dereferenced next.
  ASSERT_FALSE(data.expired()) << "the loader alone keeps the borrowed data alive";
  // Changes to the borrowed memory show in later batches: nothing was copied.
  auto shared = std::static_pointer_cast<const std::pair<Matrix, Matrix>>(data.lock());
  // The pair was created non-const, so casting const away to write is well defined. Row 5 belongs
  // to the second batch, which has not been gathered yet.
  const_cast<Matrix&>(shared->first)(5, 0) = 50.0f;
  // This extra reference must go before the loader does, or the data would outlive it and the last
  // check would fail.
  shared.reset();
  Matrix xb, yb;
  loader->next_batch(xb, yb);
  const float* storage = xb.data();
  loader->next_batch(xb, yb);
  EXPECT_EQ(xb.data(), storage) << "the batch storage is reused...";
  EXPECT_EQ(xb, mat({{4, 104}, {50, 105}, {6, 106}, {7, 107}}));
  EXPECT_EQ(yb, mat({{-4}, {-5}, {-6}, {-7}}));
  loader.reset();
  EXPECT_TRUE(data.expired()) << "...and the borrowed data released with the loader";
}

TEST(DataLoader, BorrowingConstructorRefusals) {
  const auto refused = [](Index x_rows, Index y_rows, std::uint32_t batch, const char* message) {
    // Both matrices outlive the loader in this scope, so the owner passed below has nothing to
    // keep alive and just has to be non-null.
    Matrix x = features(x_rows), y = targets(y_rows);
    try {
      DataLoader loader(MatrixSpan{x.data(), x.rows(), x.cols()},
                        MatrixSpan{y.data(), y.rows(), y.cols()}, batch, true, false, {},
                        std::make_shared<int>(0));
      ADD_FAILURE() << "expected: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  refused(5, 4, 2, "Features and Targets must have same row count.");
  refused(5, 5, 0, "DataLoader: batch_size must be at least 1, got 0");
  // Row counts and batch size are valid here, which leaves the null owner as the reason to refuse.
  // It is checked apart from the cases above because invalid_argument is not a runtime_error, so
  // `refused` would not catch it.
  Matrix x = features(2), y = targets(2);
  EXPECT_THROW(DataLoader(MatrixSpan{x.data(), 2, 2}, MatrixSpan{y.data(), 2, 1}, 1, true, false,
                          {}, nullptr),
               std::invalid_argument);
}
