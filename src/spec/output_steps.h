// The steps of writing an output at which another process could change what
// the output's name or folder holds. Each step calls an observer that tests
// install to act there as that process would, so that what the writer does
// about such a change can be shown without a race; programs install none, and
// then a step costs one atomic load.
#pragma once

namespace engine::spec {

enum class OutputStep {
    judging_target,     // an output file is about to judge its target: the folder and the target's name
    temporary_created,  // its temporary file exists: the folder and the temporary file's name
    renaming,           // its temporary file is about to be renamed over the target's name without replacing
                        // anything: the folder and the target's name
    exchanging,         // its temporary file is about to be exchanged with the existing target it replaces
                        // (RENAME_EXCHANGE): the folder and the target's name
    folder_made,        // mkdirat(2) made a folder for an output: the folder above and the new folder's name
};

// Returns 0, or, at `renaming` and `exchanging`, EINVAL or ENOSYS to stand for
// a file system that cannot rename without replacing (RENAME_NOREPLACE) or
// exchange two names (RENAME_EXCHANGE).
using OutputStepObserver = int (*)(OutputStep step, int folder_fd, const char* name);

// Installs the observer (nullptr: none) for every thread.
void observe_output_steps(OutputStepObserver observer) noexcept;

// Calls the observer, if any; returns its answer, or 0.
int reach_output_step(OutputStep step, int folder_fd, const char* name) noexcept;

}  // namespace engine::spec
