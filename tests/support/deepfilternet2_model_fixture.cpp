/*
 * Builds the shared synthetic model once, on first call, in a function-local static and returns
 * that same instance afterwards. Its weight file exists only while the lambda loads it.
 */
#include "support/deepfilternet2_model_fixture.h"

#include <memory>

#include "support/temp_dir.h"

namespace korvel_test::dfn2 {

SyntheticModel& shared_synthetic_model() {
    static const std::unique_ptr<SyntheticModel> shared = [] {
        auto made = std::make_unique<SyntheticModel>();
        made->weights = make_weights();
        const engine::test::TempDir dir;
        write_weights(dir.path(), made->weights);
        made->model = engine::enhance::load_deepfilternet2(dir.path());
        return made;
    }();
    return *shared;
}

}  // namespace korvel_test::dfn2
