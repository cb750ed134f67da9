/*
 * Keeps the observer in one process-wide atomic function pointer, so installing one needs no lock
 * and each step reads it with a single load.
 */
#include "spec/output_steps.h"

#include <atomic>

namespace engine::spec {

namespace {

std::atomic<OutputStepObserver> observer{nullptr};

}  // namespace

void observe_output_steps(OutputStepObserver next) noexcept { observer.store(next); }

int reach_output_step(OutputStep step, int folder_fd, const char* name) noexcept {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a new observer meanwhile.
    const OutputStepObserver current = observer.load();
    return current == nullptr ? 0 : current(step, folder_fd, name);
}

}  // namespace engine::spec
