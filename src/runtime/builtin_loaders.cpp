// The model families built into the library, in the order a default
// registry tries them.
#include "models/marblenet_vad/marblenet_vad_loader.h"
#include "models/qwen3_asr/qwen3_asr_loader.h"
#include "models/silero_vad/silero_vad_loader.h"
#include "runtime/model_registry.h"

namespace engine::runtime {

LoaderList make_builtin_loaders() {
    LoaderList loaders;
    loaders.push_back(models::silero_vad::make_silero_vad_loader());
    loaders.push_back(models::marblenet_vad::make_marblenet_vad_loader());
    loaders.push_back(models::qwen3_asr::make_qwen3_asr_loader());
    return loaders;
}

}  // namespace engine::runtime
