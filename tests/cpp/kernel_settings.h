// The kernels' settings for one test: the instruction-set path, OpenMP's thread count, the size
// from which passes use threads and the busy-machine check, saved when the guard is made and
// restored when it goes, also when a failed assertion ends the test early.
#pragma once

#include <omp.h>

#include <limits>

#include "kernels/kernels.h"

namespace lumarc::testing {

class KernelSettings {
 public:
  KernelSettings() = default;
  ~KernelSettings() {
    velkor::kernels::select(*table_);
    omp_set_num_threads(threads_);
    velkor::kernels::set_parallel_threshold(threshold_);
    velkor::kernels::set_load_check(load_check_);
  }
  KernelSettings(const KernelSettings&) = delete;
  KernelSettings& operator=(const KernelSettings&) = delete;

  // The path `path` (0 the widest this processor has, available_count() - 1 the baseline) on
  // `threads` threads; with more than one, every pass longer than one block is split, and the
  // threads are used whatever the machine's load.
  void use(int path, int threads) {
    namespace k = velkor::kernels;
    k::select(k::available(path));
    omp_set_num_threads(threads);
    k::set_parallel_threshold(threads > 1 ? 0 : std::numeric_limits<k::Index>::max());
    k::set_load_check(threads == 1);
  }

 private:
  const velkor::kernels::Table* table_ = &velkor::kernels::active();
  int threads_ = omp_get_max_threads();
  velkor::kernels::Index threshold_ = velkor::kernels::parallel_threshold();
  bool load_check_ = velkor::kernels::load_check();
};

}  // namespace lumarc::testing
