// Which compute backend a session runs on.
#pragma once

#include <cstdint>

namespace engine::runtime {

enum class BackendKind : int32_t {
    Cpu = 0,
    Cuda = 1,
    Hip = 2,
    Vulkan = 3,
    Metal = 4,
    Best = 5,  // the best backend the tensor library finds
};

struct BackendOptions {
    BackendKind kind = BackendKind::Cpu;
    int32_t device = 0;   // device index within the backend (unused for Cpu and Best)
    int32_t threads = 1;  // CPU threads; applied only when > 0
};

}  // namespace engine::runtime
