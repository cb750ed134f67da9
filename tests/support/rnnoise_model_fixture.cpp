/*
 * Builds the synthetic RNNoise weights once per process, writes them to a weight file in a
 * temporary directory and loads the model from it, keeping the weights and the model together.
 */
#include "support/rnnoise_model_fixture.h"

#include <memory>

#include "support/temp_dir.h"

namespace korvel_test::rnnoise {

SyntheticModel& shared_synthetic_model() {
    // The lambda runs only on the first call; its temporary directory and file are deleted when it
    // returns, so loading has to finish inside it.
    static const std::unique_ptr<SyntheticModel> shared = [] {
        WeightValues weights = make_weights();
        const engine::test::TempDir dir;
        write_rnnoise_weights(dir.path() / "rnnoise.safetensors", weights);
        auto model = engine::enhance::load_rnnoise_default(dir.path() / "rnnoise.safetensors");
        return std::unique_ptr<SyntheticModel>(new SyntheticModel{std::move(weights), std::move(model)});
    }();
    return *shared;
}

}  // namespace korvel_test::rnnoise
