// The element kernels compiled for avx512 (flags in CMakeLists.txt); see body.inc.
#include "kernels/kernels.h"

namespace velkor::kernels::avx512 {
extern const Table table;
#define LUMARC_ISA_NAME "avx512"
#include "kernels/body.inc"
}  // namespace velkor::kernels::avx512
