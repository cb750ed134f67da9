// Option names shared by every model family, with the option types each may
// be declared with, and the named value lists that enum options can adopt.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "spec/spec_checks.h"

namespace engine::spec {

using SharedOptionTypes = std::map<std::string, SpecNameSet, std::less<>>;
using OptionPresets = std::map<std::string, std::vector<std::string>, std::less<>>;

// Shared option name -> the option types it may be declared with.
const SharedOptionTypes& shared_option_types();
// Preset name -> its values, in order.
const OptionPresets& model_spec_option_presets();
// The values of a preset; an unknown name throws
// "unknown model spec option preset: <name>".
const std::vector<std::string>& find_model_spec_option_preset(std::string_view name);

}  // namespace engine::spec
