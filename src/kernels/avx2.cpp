// The element kernels compiled for avx2 (flags in CMakeLists.txt); see body.inc.
#include "kernels/kernels.h"

namespace velkor::kernels::avx2 {
extern const Table table;
#define LUMARC_ISA_NAME "avx2"
#include "kernels/body.inc"
}  // namespace velkor::kernels::avx2
