// The kernels' settings for one test: the instruction-set path, OpenMP's and OpenBLAS's thread
// counts, the size from which passes use threads and the busy-machine check, saved when the guard
// is made and restored when it goes, also when a failed assertion ends the test early.
#pragma once

#include <omp.h>

#include <chrono>
#include <limits>

#include "kernels/kernels.h"

// OpenBLAS's own thread count, which caps the engine's threads as OpenMP's does.
extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int threads);

namespace lumarc::testing {

class KernelSettings {
 public:
  KernelSettings() = default;
  ~KernelSettings() {
    velkor::kernels::select(*table_);
    openblas_set_num_threads(blas_threads_);
    omp_set_num_threads(threads_);
    velkor::kernels::set_parallel_threshold(threshold_);
    velkor::kernels::set_load_check(load_check_);
    if (reported_busy_) velkor::kernels::load_watch().clear();
  }
  KernelSettings(const KernelSettings&) = delete;
  KernelSettings& operator=(const KernelSettings&) = delete;

  // The path `path` (0 the widest this processor has, available_count() - 1 the baseline) on
  // `threads` threads; with more than one, every pass longer than one block is split, and the
  // threads are used whatever the machine's load.
  void use(int path, int threads) {
    namespace k = velkor::kernels;
    k::select(k::available(path));
    openblas_set_num_threads(threads);  // OpenBLAS's OpenMP build sets OpenMP's count too
    omp_set_num_threads(threads);
    k::set_parallel_threshold(threads > 1 ? 0 : std::numeric_limits<k::Index>::max());
    k::set_load_check(threads == 1);
  }

  // The busy-machine check on, with readings that find the machine busy for the next period
  // (about 50 ms), as when other processes hold every core.
  void report_busy() {
    namespace k = velkor::kernels;
    using Watch = k::LoadWatch;
    k::set_load_check(true);
    Watch& watch = k::load_watch();
    watch.clear();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    for (int look = 0; look < Watch::looks; ++look) {
      watch.reading(now + look * Watch::confirm_ns, 64, 2, 2);
    }
    reported_busy_ = true;
  }

 private:
  const velkor::kernels::Table* table_ = &velkor::kernels::active();
  int threads_ = omp_get_max_threads();
  int blas_threads_ = openblas_get_num_threads();
  velkor::kernels::Index threshold_ = velkor::kernels::parallel_threshold();
  bool load_check_ = velkor::kernels::load_check();
  bool reported_busy_ = false;
};

}  // namespace lumarc::testing
