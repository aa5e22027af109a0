// The busy-machine decision (kernels::LoadWatch) driven by a simulated machine: a caller that
// asks every millisecond, as the passes and products of a training run do, two cores, two
// threads, and other work that comes and goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace {

namespace k = velkor::kernels;
using Watch = k::LoadWatch;

constexpr int cores = 2, threads = 2;
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t start = 1000 * ms;  // a steady clock is far from 0

struct Timeline {
  std::vector<bool> one_thread;  // per millisecond: the caller ran on one thread
  int readings = 0;
};

// Runs `length_ms` milliseconds; `others(t)` is the machine's other runnable threads at
// millisecond t. The caller's own threads count as the machine would see them: itself, and its
// spinning worker while it runs two threads. A pass over a loader starts at each of `passes`.
Timeline simulate(std::int64_t length_ms, const std::function<int(std::int64_t)>& others,
                  const std::vector<std::int64_t>& passes = {0}) {
  Watch w;
  Timeline run;
  std::size_t next_pass = 0;
  for (std::int64_t t = 0; t < length_ms; ++t) {
    const std::int64_t now = start + t * ms;
    if (next_pass < passes.size() && passes[next_pass] == t) {
      w.recheck();
      ++next_pass;
    }
    if (w.due(now)) {
      const int own = w.busy(now) ? 1 : threads;
      w.reading(now, own + others(t), cores, threads);
      ++run.readings;
    }
    run.one_thread.push_back(w.busy(now));
  }
  return run;
}

int first_one_thread(const Timeline& run) {
  for (std::size_t t = 0; t < run.one_thread.size(); ++t) {
    if (run.one_thread[t]) return static_cast<int>(t);
  }
  return -1;
}

int count_one_thread(const Timeline& run, std::int64_t from, std::int64_t to) {
  int n = 0;
  for (std::int64_t t = from; t < to; ++t) n += run.one_thread[static_cast<std::size_t>(t)];
  return n;
}

TEST(LoadWatch, AnIdleMachineKeepsItsThreadsAndIsReadOncePerPeriod) {
  const Timeline run = simulate(1000, [](std::int64_t) { return 0; });
  EXPECT_EQ(first_one_thread(run), -1);
  EXPECT_EQ(run.readings, 1000 * ms / Watch::period_ns);
}

struct Blip {
  const char* name;
  std::int64_t from_ms, to_ms;  // other work runnable in [from, to)
  int at_most_one_thread_ms;    // milliseconds it may cost the caller's threads
};

void PrintTo(const Blip& b, std::ostream* os) { *os << b.name; }

class LoadWatchBlips : public ::testing::TestWithParam<Blip> {};

// Guards against an idle machine losing its threads to a moment's other work.
TEST_P(LoadWatchBlips, AMomentsWorkCostsTheThreadsAtMostAPeriod) {
  const Blip b = GetParam();
  const Timeline run =
      simulate(1000, [&](std::int64_t t) { return t >= b.from_ms && t < b.to_ms ? 1 : 0; }, {0});
  EXPECT_LE(count_one_thread(run, 0, 1000), b.at_most_one_thread_ms) << b.name;
  EXPECT_EQ(count_one_thread(run, b.to_ms + 2 * Watch::period_ns / ms, 1000), 0) << b.name;
}

INSTANTIATE_TEST_SUITE_P(Blips, LoadWatchBlips,
                         ::testing::Values(Blip{"one_ms_at_a_reading", 50, 51, 0},
                                           Blip{"three_ms_from_a_reading", 200, 203, 0},
                                           Blip{"between_two_readings", 120, 125, 0},
                                           Blip{"ten_ms", 150, 160,
                                                (Watch::period_ns + Watch::confirm_ns) / ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadWatch, APassThatStartsUnderLoadRunsOnOneThreadWithinMilliseconds) {
  // The load starts 20 ms into an idle run, between two readings; a pass starts at 30 ms.
  const Timeline run = simulate(200, [](std::int64_t t) { return t >= 20 ? 2 : 0; }, {0, 30});
  EXPECT_EQ(count_one_thread(run, 0, 30), 0);
  const int first = first_one_thread(run);
  EXPECT_GE(first, 30);
  EXPECT_LE(first, 30 + (Watch::looks - 1) * Watch::confirm_ns / ms);
  EXPECT_EQ(count_one_thread(run, first, 200), 200 - first);
}

TEST(LoadWatch, ALastingLoadKeepsOneThreadAndItsEndGivesTheThreadsBackSoon) {
  // Two other processes from 0 to 1500 ms, nothing after.
  const Timeline run = simulate(3000, [](std::int64_t t) { return t < 1500 ? 2 : 0; });
  const int first = first_one_thread(run);
  ASSERT_GE(first, 0);
  EXPECT_LE(first, (Watch::looks - 1) * Watch::confirm_ns / ms);
  EXPECT_EQ(count_one_thread(run, first, 1500), 1500 - first);
  const std::int64_t back = 1500 + 2 * (Watch::period_ns + Watch::confirm_ns) / ms;
  EXPECT_EQ(count_one_thread(run, back, 3000), 0);
}

TEST(LoadWatch, OneCompetingProcessKeepsOneThreadWithoutFlapping) {
  // With one thread running, the machine has as many runnable threads as cores; the reading
  // counts the worker the caller would wake.
  const Timeline run = simulate(2000, [](std::int64_t) { return 1; });
  const int first = first_one_thread(run);
  ASSERT_GE(first, 0);
  EXPECT_LE(first, (Watch::looks - 1) * Watch::confirm_ns / ms);
  EXPECT_EQ(count_one_thread(run, first, 2000), 2000 - first);
}

TEST(LoadWatch, OverReadingsApartByAnIdleSpellAreNotALastingLoad) {
  // The last reading of one fit and the first of the next, ten seconds later.
  Watch w;
  w.reading(start, 4, cores, threads);
  const std::int64_t later = start + 10'000 * ms;
  ASSERT_TRUE(w.due(later));
  w.reading(later, 4, cores, threads);
  EXPECT_FALSE(w.busy(later));
  EXPECT_FALSE(w.due(later + Watch::confirm_ns - 1));
  EXPECT_TRUE(w.due(later + Watch::confirm_ns));
}

TEST(LoadWatch, AnUnreadableLoadCountsAsIdle) {
  Watch w;
  for (std::int64_t t = 0; t < 200; ++t) {
    if (w.due(start + t * ms)) w.reading(start + t * ms, -1, cores, threads);
    EXPECT_FALSE(w.busy(start + t * ms));
  }
}

TEST(LoadWatch, ARecheckTakesNoReadingYoungerThanFresh) {
  Watch w;
  w.reading(start, 2, cores, threads);
  w.recheck();
  EXPECT_FALSE(w.due(start + Watch::fresh_ns - 1));
  EXPECT_TRUE(w.due(start + Watch::fresh_ns));
}

}  // namespace
