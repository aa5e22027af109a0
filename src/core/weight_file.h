// The weight file: a little-endian int32 parameter count, then per parameter int32 rows,
// int32 cols and rows * cols float32 values in row-major order. No header, no padding.
#pragma once

#include <string>
#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

// Writes the parameters' values. The file is written beside the target under a temporary
// name (created exclusively, with a random part) and renamed over it only when every byte
// reached the disk, so a failure leaves any existing file as it was.
void write_weight_file(const std::string& path, const std::vector<autograd::Tensor*>& params);

// Writes `bytes` to `path` the same way (temporary file beside the target, synced, renamed over
// it): a failure leaves any existing file as it was. `what` names the file in messages, as in
// "Cannot write ONNX file PATH: REASON".
void write_file_atomically(const std::string& path, const std::string& bytes, const char* what);

// Reads the whole file and checks it (count, every record's shape, every record complete)
// before copying anything in: on any failure every parameter keeps its value. Only a regular
// file is read; anything else (a FIFO, a device) is refused without waiting on it.
void read_weight_file(const std::string& path, const std::vector<autograd::Tensor*>& params);

}  // namespace velkor::core
