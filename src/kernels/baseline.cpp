// The element kernels compiled for baseline (flags in CMakeLists.txt); see body.inc.
#include "kernels/kernels.h"

namespace velkor::kernels::baseline {
extern const Table table;
#define LUMARC_ISA_NAME "baseline"
#include "kernels/body.inc"
}  // namespace velkor::kernels::baseline
