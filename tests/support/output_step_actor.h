// Acting, as another process would, at a step of writing an output (the
// library's output steps), so that a change made between a run's checks and
// its commit is made at a known moment instead of by a race.
#pragma once

#include <functional>
#include <string>

#include "spec/output_steps.h"

namespace engine::test {

class OutputStepActor {
public:
    // Runs `act` once, the first time an output reaches `step` (for a name
    // equal to `name`, when one is given), with the folder's descriptor and
    // the name the step was reached for. While it lives, every `renaming` and
    // `exchanging` step answers `renaming_answer` (EINVAL or ENOSYS: a file
    // system without RENAME_NOREPLACE and RENAME_EXCHANGE; 0: the real ones).
    OutputStepActor(spec::OutputStep step, std::function<void(int folder_fd, const std::string& name)> act,
                    std::string name = {}, int renaming_answer = 0);
    ~OutputStepActor();
    OutputStepActor(const OutputStepActor&) = delete;
    OutputStepActor& operator=(const OutputStepActor&) = delete;

    bool acted() const { return acted_; }

private:
    static int observe(spec::OutputStep step, int folder_fd, const char* name);

    spec::OutputStep step_;
    std::function<void(int, const std::string&)> act_;
    std::string name_;
    int renaming_answer_;
    bool acted_ = false;
};

}  // namespace engine::test
