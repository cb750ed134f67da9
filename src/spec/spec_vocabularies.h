// The closed vocabularies of model specification documents and the typed
// capabilities that each task may declare. Every set is built on first use
// and only read afterwards.
#pragma once

#include <string_view>

#include "spec/spec_checks.h"

namespace engine::spec {

// Every specification name of the task table, rows in table order.
const SpecNameSet& spec_task_names();
const SpecNameSet& spec_run_modes();
const SpecNameSet& spec_categories();
const SpecNameSet& spec_statuses();
const SpecNameSet& spec_formats();
const SpecNameSet& spec_precisions();
const SpecNameSet& spec_runtime_tags();
const SpecNameSet& spec_ui_tags();
const SpecNameSet& spec_download_kinds();
const SpecNameSet& spec_dependency_kinds();
const SpecNameSet& spec_option_scopes();
const SpecNameSet& spec_option_types();

// The capability names of a task; an empty set for a task without typed capabilities.
const SpecNameSet& task_capability_names(std::string_view task);

// Checks "capabilities": each key is one of the declared tasks that defines
// typed capabilities, each value a non-empty array of distinct capability names.
void validate_model_capabilities(const JsonValue& value, const SpecNameSet& declared_tasks, std::string_view location);

}  // namespace engine::spec
