// MKL loaded at run time and the cache of its generated kernels (see gemm_mkl.h).
#include "autograd/ops/gemm_mkl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace velkor::autograd::ops {

namespace {

// The few MKL declarations used here, as mkl_service.h, mkl_types.h and mkl_blas.h give them
// (LP64 interface: MKL_INT is int).
constexpr int kInterfaceLp64 = 0;           // MKL_INTERFACE_LP64
constexpr int kThreadingGnu = 3;            // MKL_THREADING_GNU
constexpr int kCbwrAvx2 = 10;               // MKL_CBWR_AVX2, the oldest branch with a strict mode
constexpr int kCbwrStrict = 0x10000;        // MKL_CBWR_STRICT
constexpr int kCbwrSuccess = 0;             // MKL_CBWR_SUCCESS
constexpr int kCbwrUnsupportedBranch = -3;  // MKL_CBWR_ERR_UNSUPPORTED_BRANCH
constexpr int kCbwrModeChangeFailure = -8;  // MKL_CBWR_ERR_MODE_CHANGE_FAILURE
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;  // MKL_LAYOUT, MKL_TRANSPOSE
constexpr int kJitSuccess = 0;  // mkl_jit_status_t: MKL_JIT_SUCCESS; MKL_NO_JIT is 1

using SetLayerFn = int (*)(int);
using CbwrGetAutoBranchFn = int (*)();
using CbwrSetFn = int (*)(int);
using JitCreateFn = int (*)(void**, int, int, int, int, int, int, float, int, int, float, int);
using JitKernel = void (*)(void*, float*, float*, float*);
using JitGetFn = JitKernel (*)(const void*);
using SgemmFn = void (*)(const char*, const char*, const int*, const int*, const int*, const float*,
                         const float*, const int*, const float*, const int*, const float*, float*,
                         const int*);

struct Mkl {
  SgemmFn sgemm;
  JitCreateFn jit_create;
  JitGetFn jit_get;
};

// Published once with release order, after every function pointer is in place; never freed.
std::atomic<const Mkl*> mkl{nullptr};
std::mutex& load_mutex() {
  static auto* m = new std::mutex;  // never destroyed: a product may run during exit
  return *m;
}

template <typename Fn>
Fn symbol(void* handle, const char* name, const std::string& path) {
  dlerror();
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    throw std::runtime_error("MKL: " + path + " has no function " + name +
                             "; lumarc needs oneMKL 2021 or newer "
                             "(pip install 'lumarc-core[mkl]')");
  }
  return reinterpret_cast<Fn>(p);
}

// ---------------------------------------------------------------- the generated kernels

// One shape of product with everything that a generated kernel is fixed to.
struct JitKey {
  bool trans_a, trans_b;
  int m, n, k, lda, ldb, ldc;
  std::uint32_t alpha, beta;  // bit patterns
  bool operator==(const JitKey& o) const {
    return trans_a == o.trans_a && trans_b == o.trans_b && m == o.m && n == o.n && k == o.k &&
           lda == o.lda && ldb == o.ldb && ldc == o.ldc && alpha == o.alpha && beta == o.beta;
  }
};

struct JitEntry {
  JitKey key;
  void* jitter;      // owned by MKL; kept for the life of the process
  JitKernel kernel;  // null where MKL generates no kernel for the shape (too large): sgemm
};

// Open addressing over twice the capacity, so that a probe ends at an empty slot soon. Readers
// take no lock: a slot is written once, with release order, under the mutex, and never again;
// entries are never freed, so a kernel stays valid for a product running in another thread.
constexpr int kSlots = 2 * mkl_jit_capacity;
std::atomic<const JitEntry*> slots[kSlots];
int entries = 0;  // under the mutex
std::mutex& jit_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::size_t hash(const JitKey& key) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the fields
  for (std::uint64_t v :
       {std::uint64_t(key.trans_a) << 1 | key.trans_b, std::uint64_t(key.m), std::uint64_t(key.n),
        std::uint64_t(key.k), std::uint64_t(key.lda), std::uint64_t(key.ldb),
        std::uint64_t(key.ldc), std::uint64_t(key.alpha) << 32 | key.beta}) {
    h = (h ^ v) * 1099511628211ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The entry for `key`, or null when the table is full (the product then runs through sgemm).
// Allocates only the first time a shape is seen.
const JitEntry* jit_entry(const Mkl& lib, const JitKey& key) {
  const std::size_t start = hash(key) % kSlots;
  for (int probe = 0; probe < kSlots; ++probe) {
    const JitEntry* e = slots[(start + probe) % kSlots].load(std::memory_order_acquire);
    if (e == nullptr) break;
    if (e->key == key) return e;
  }
  std::lock_guard<std::mutex> lock(jit_mutex());
  std::size_t free_slot = 0;
  for (int probe = 0; probe < kSlots; ++probe) {  // again: another thread may have added it
    free_slot = (start + probe) % kSlots;
    const JitEntry* e = slots[free_slot].load(std::memory_order_relaxed);
    if (e == nullptr) break;
    if (e->key == key) return e;
  }
  if (entries >= mkl_jit_capacity) return nullptr;
  void* jitter = nullptr;
  JitKernel kernel = nullptr;
  float alpha, beta;
  std::memcpy(&alpha, &key.alpha, sizeof alpha);
  std::memcpy(&beta, &key.beta, sizeof beta);
  const int status = lib.jit_create(&jitter, kRowMajor, key.trans_a ? kTrans : kNoTrans,
                                    key.trans_b ? kTrans : kNoTrans, key.m, key.n, key.k, alpha,
                                    key.lda, key.ldb, beta, key.ldc);
  // MKL_NO_JIT leaves a jitter that calls the ordinary sgemm; calling sgemm ourselves is the
  // same and keeps the threaded path. MKL_JIT_ERROR (out of memory) leaves none.
  if (status == kJitSuccess && jitter != nullptr) kernel = lib.jit_get(jitter);
  auto* entry = new JitEntry{key, jitter, kernel};
  slots[free_slot].store(entry, std::memory_order_release);
  ++entries;
  return entry;
}

}  // namespace

void load_mkl(const std::string& path) {
  std::lock_guard<std::mutex> lock(load_mutex());
  if (mkl.load(std::memory_order_acquire) != nullptr) return;
  // MKL ends the process when a library it loads later is missing, so check them first: its
  // core and GNU threading layer beside libmkl_rt, with the same version suffix, and libgomp.
  const std::size_t slash = path.rfind('/') + 1;  // 0 without a folder
  const std::string file = path.substr(slash);
  if (file.rfind("libmkl_rt", 0) == 0) {
    for (const char* part : {"libmkl_core", "libmkl_gnu_thread"}) {
      const std::string sibling = path.substr(0, slash) + part + file.substr(9);
      if (access(sibling.c_str(), R_OK) != 0) {
        throw std::runtime_error("MKL: " + sibling + " is missing (MKL needs it beside " + file +
                                 "); reinstall it with pip install --force-reinstall "
                                 "'lumarc-core[mkl]'");
      }
    }
  }
  // The GNU threading layer opens libgomp.so.1 by that name: it must be the OpenMP runtime
  // already here (the engine's), not a second one beside a renamed copy (as a wheel repaired
  // by auditwheel carries).
  void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (gomp == nullptr) {
    throw std::runtime_error(
        "MKL: its GNU threading layer would load a second OpenMP runtime (libgomp.so.1) beside "
        "the one this build of lumarc carries (the portable wheel); with MKL, install lumarc "
        "built from a checkout (pip install '.[mkl]'), which uses the system's libgomp");
  }
  dlclose(gomp);
  // RTLD_LOCAL: MKL's sgemm_ must not take the place of OpenBLAS's for anything else in the
  // process; every MKL function is reached through the pointers resolved here.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("MKL: cannot load " + path + ": " + (why ? why : "unknown error") +
                             "; reinstall it with pip install --force-reinstall "
                             "'lumarc-core[mkl]'");
  }
  auto set_interface = symbol<SetLayerFn>(handle, "MKL_Set_Interface_Layer", path);
  auto set_threading = symbol<SetLayerFn>(handle, "MKL_Set_Threading_Layer", path);
  auto auto_branch = symbol<CbwrGetAutoBranchFn>(handle, "MKL_CBWR_Get_Auto_Branch", path);
  auto cbwr_set = symbol<CbwrSetFn>(handle, "MKL_CBWR_Set", path);
  auto* lib = new Mkl{symbol<SgemmFn>(handle, "sgemm_", path),
                      symbol<JitCreateFn>(handle, "mkl_cblas_jit_create_sgemm", path),
                      symbol<JitGetFn>(handle, "mkl_jit_get_sgemm_ptr", path)};
  // The layers first: MKL fixes them at its first call to anything else. Each returns the
  // layer in force, which differs when MKL was already in use in this process.
  const int interface = set_interface(kInterfaceLp64);
  const int threading = set_threading(kThreadingGnu);
  if (interface != kInterfaceLp64 || threading != kThreadingGnu) {
    delete lib;
    throw std::runtime_error(
        "MKL: another library in this process already uses MKL with threading layer " +
        std::to_string(threading) + " and interface " + std::to_string(interface) +
        "; lumarc needs the GNU OpenMP layer (3) and LP64 (0): use set_blas('openblas') there");
  }
  // MKL picks its code path for the processor, and its AVX2 and newer paths only on Intel's: on
  // another maker's processor its automatic path is the generic "compatible" one, which has no
  // strict mode. There the AVX2 path is asked for by name, which MKL may refuse.
  int branch = auto_branch();
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (branch < kCbwrAvx2 && !avx2) {
    delete lib;
    throw MklRefusesProcessor(
        "MKL: its results are the same at any thread count (strict reproducible mode) only on "
        "processors with AVX2 and FMA, which this one lacks: use set_blas('openblas')");
  }
  if (branch < kCbwrAvx2) branch = kCbwrAvx2;
  const int status = cbwr_set(branch | kCbwrStrict);
  if (status == kCbwrUnsupportedBranch && !__builtin_cpu_is("intel")) {
    delete lib;
    throw MklRefusesProcessor(
        "MKL: no strict reproducible mode (the same bits at any thread count) on this processor: "
        "MKL runs its generic 'compatible' code path on processors not made by Intel, and "
        "refuses the strict mode of its AVX2 path here (mkl_cbwr_set returned " +
        std::to_string(status) + "): use set_blas('openblas')");
  }
  if (status != kCbwrSuccess) {
    delete lib;
    throw std::runtime_error(
        "MKL: cannot switch on its strict reproducible mode (mkl_cbwr_set returned " +
        std::to_string(status) + ")" +
        (status == kCbwrModeChangeFailure
             ? "; another library in this process used MKL before lumarc could configure it"
             : "") +
        ": use set_blas('openblas')");
  }
  mkl.store(lib, std::memory_order_release);
}

bool mkl_loaded() { return mkl.load(std::memory_order_acquire) != nullptr; }

void mkl_gemm(bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha, const float* a,
              Index lda, const float* b, Index ldb, float beta, float* c, Index ldc) {
  const Mkl& lib = *mkl.load(std::memory_order_acquire);
  // A leading dimension must be at least 1 even where the stored matrix has no columns.
  const int la = static_cast<int>(std::max<Index>(lda, 1));
  const int lb = static_cast<int>(std::max<Index>(ldb, 1));
  const int lc = static_cast<int>(std::max<Index>(ldc, 1));
  const JitKey key{
      trans_a, trans_b, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), la,
      lb,      lc,      bits(alpha),         bits(beta)};
  const JitEntry* entry = jit_entry(lib, key);
  if (entry != nullptr && entry->kernel != nullptr) {
    // The kernel only reads A and B; its signature has no const.
    entry->kernel(entry->jitter, const_cast<float*>(a), const_cast<float*>(b), c);
    return;
  }
  // Column-major, as in gemm.cpp: the row-major C = op(A) op(B) is C^T = op(B)^T op(A)^T.
  const char ta = trans_b ? 'T' : 'N', tb = trans_a ? 'T' : 'N';
  const int mm = key.n, nn = key.m, kk = key.k;
  lib.sgemm(&ta, &tb, &mm, &nn, &kk, &alpha, b, &lb, a, &la, &beta, c, &lc);
}

int mkl_shapes_seen() {
  std::lock_guard<std::mutex> lock(jit_mutex());
  return entries;
}

}  // namespace velkor::autograd::ops
