// The weights object shared by every loaded model and session made from one
// Silero weights file: the file's tensor source, read when a session uploads.
#pragma once

#include <memory>

#include "assets/tensor_source.h"

namespace engine::models::silero_vad {

struct SileroWeights {
    std::shared_ptr<assets::TensorSource> source;
};

}  // namespace engine::models::silero_vad
