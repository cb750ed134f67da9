/*
 * Gives tests one shared FlashSR model and a fixed test waveform. The model is built on the first
 * call from seeded weights, written to a temporary directory and loaded on the CPU backend, and
 * later calls return the same object.
 */
#include "support/flashsr_model_fixture.h"

#include <cmath>
#include <memory>

#include "support/temp_dir.h"

namespace korvel_test::flashsr {

SyntheticModel& shared_synthetic_model() {
    // Initialised once, on the first call; loading runs while dir is still in scope.
    static const std::unique_ptr<SyntheticModel> shared = [] {
        auto made = std::make_unique<SyntheticModel>();
        made->weights = make_weights();
        const engine::test::TempDir dir;
        write_flashsr_weights(dir.path(), made->weights);
        made->model = engine::enhance::load_flashsr(dir.path(), {engine::runtime::BackendKind::Cpu, 0, 2});
        return made;
    }();
    return *shared;
}

std::vector<float> test_signal(std::size_t count) {
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        // Peaks stay within 0.5 because the two amplitudes, 0.3 and 0.2, add to 0.5.
        x[i] = static_cast<float>(0.3 * std::sin(0.05 * t) + 0.2 * std::sin(0.31 * t + 1.0) * std::cos(0.002 * t));
    }
    return x;
}

}  // namespace korvel_test::flashsr
