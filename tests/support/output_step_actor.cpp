/*
 * Lets a test run a callback at one chosen output step by installing a static hook in the
 * library's output-step notifications. The hook has no context argument, so it reaches the actor
 * through a file-scope pointer. The constructor sets that pointer and the hook, and the destructor
 * clears both. A second live actor therefore takes over, and the first one's destruction unhooks
 * both.
 */
#include "support/output_step_actor.h"

#include <utility>

namespace engine::test {

namespace {

OutputStepActor* current = nullptr;

}  // namespace

OutputStepActor::OutputStepActor(spec::OutputStep step, std::function<void(int, const std::string&)> act,
                                 std::string name, int renaming_answer)
    : step_(step), act_(std::move(act)), name_(std::move(name)), renaming_answer_(renaming_answer) {
    current = this;
    spec::observe_output_steps(&OutputStepActor::observe);
}

OutputStepActor::~OutputStepActor() {
    spec::observe_output_steps(nullptr);
    current = nullptr;
}

int OutputStepActor::observe(spec::OutputStep step, int folder_fd, const char* name) {
    OutputStepActor* actor = current;
    if (actor == nullptr) return 0;
    // The callback fires at most once. An empty name matches any file.
    if (!actor->acted_ && step == actor->step_ && (actor->name_.empty() || actor->name_ == name)) {
        actor->acted_ = true;
        actor->act_(folder_fd, name);
    }
    // Only the rename steps return the configured answer. Every other step returns 0.
    const bool renames = step == spec::OutputStep::renaming || step == spec::OutputStep::exchanging;
    return renames ? actor->renaming_answer_ : 0;
}

}  // namespace engine::test
