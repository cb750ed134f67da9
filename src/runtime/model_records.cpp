/*
 * Answers two queries over the plain model records: whether a capability set pairs a given task
 * with a given run mode, and which descriptor list belongs to an option scope.
 */
#include "runtime/model_records.h"

#include <algorithm>

namespace engine::runtime {

bool supports_task_mode(const ModelCapabilities& capabilities, VoiceTaskKind task, RunMode mode) {
    const auto& tasks = capabilities.tasks;
    return std::any_of(tasks.begin(), tasks.end(), [&](const TaskModeSupport& entry) {
        return entry.task == task && std::find(entry.modes.begin(), entry.modes.end(), mode) != entry.modes.end();
    });
}

const std::vector<OptionDescriptor>* descriptors_of_scope(const OptionDescriptorSet& set, OptionScope scope) {
    switch (scope) {
        case OptionScope::Load:
            return &set.load;
        case OptionScope::Session:
            return &set.session;
        case OptionScope::Request:
            return &set.request;
    }
    // Reached only for a scope value outside the three enumerators, such as one cast from an
    // out-of-range integer.
    return nullptr;
}

}  // namespace engine::runtime
