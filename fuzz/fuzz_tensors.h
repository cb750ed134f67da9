// Reads every tensor of a source the ways models do; failures are expected
// and ignored, crashes and sanitizer reports are what the fuzzer looks for.
#pragma once

#include "assets/tensor_source.h"

namespace korvel_fuzz {

void read_every_tensor(engine::assets::TensorSource& source);

}  // namespace korvel_fuzz
