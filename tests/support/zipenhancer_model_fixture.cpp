/*
 * Builds the synthetic weights, writes them as a package and loads it on the first call; the
 * function-local static then gives every later caller the same model and weights.
 */
#include "support/zipenhancer_model_fixture.h"

#include <memory>

#include "support/temp_dir.h"

namespace korvel_test::zipenhancer {

SyntheticModel& shared_synthetic_model() {
    static const std::unique_ptr<SyntheticModel> shared = [] {
        auto made = std::make_unique<SyntheticModel>();
        made->weights = make_weights();
        // dir is destroyed when the lambda returns, after the load.
        const engine::test::TempDir dir;
        write_package(dir.path(), made->weights);
        // Two threads: the CI machine has two cores.
        made->model = engine::enhance::load_zipenhancer(
            dir.path(), engine::runtime::BackendOptions{engine::runtime::BackendKind::Cpu, 0, 2});
        return made;
    }();
    return *shared;
}

}  // namespace korvel_test::zipenhancer
