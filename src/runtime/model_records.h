// What the system knows about a model and how a session should run it. Plain
// values: each owns what it holds; none checks its own contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/asset_candidate.h"
#include "runtime/backend_options.h"
#include "runtime/voice_task.h"

namespace engine::runtime {

struct ModelLoadRequest {
    std::filesystem::path model_path;
    std::optional<std::filesystem::path> model_spec_path;
    std::optional<std::string> family_hint;
    std::optional<std::string> config_id;
    std::optional<std::string> weights_id;
    std::unordered_map<std::string, std::string> options;
};

struct ModelInfo {
    std::string family;
    std::string variant;
    std::string description;
    std::vector<std::string> config_assets;
    std::vector<std::string> weight_assets;
};

struct TaskModeSupport {
    VoiceTaskKind task = VoiceTaskKind::Vad;
    std::vector<RunMode> modes;
};

struct ModelCapabilities {
    std::vector<TaskModeSupport> tasks;
    std::vector<std::string> languages;
    bool speaker_reference = false;
    bool style_condition = false;
    bool timestamps = false;
};

// True when some task entry of `capabilities` has `task` and lists `mode`.
bool supports_task_mode(const ModelCapabilities& capabilities, VoiceTaskKind task, RunMode mode);

enum class OptionScope : int32_t {
    Load = 0,
    Session = 1,
    Request = 2,
};

struct OptionDescriptor {
    std::string name;
    std::string type;
    std::string text;
    bool flag = false;
    std::optional<std::string> value1;
    std::optional<std::string> value2;
    std::optional<std::string> value3;
};

struct OptionDescriptorSet {
    std::vector<OptionDescriptor> load;
    std::vector<OptionDescriptor> session;
    std::vector<OptionDescriptor> request;
};

// The descriptor list of one scope; null for a value outside the three scopes.
const std::vector<OptionDescriptor>* descriptors_of_scope(const OptionDescriptorSet& set, OptionScope scope);

struct ModelInspection {
    ModelInfo info;
    ModelCapabilities capabilities;
    OptionDescriptorSet options;
    std::filesystem::path model_root;
    std::vector<AssetCandidate> discovered_configs;
    std::vector<AssetCandidate> discovered_weights;
};

struct SessionOptions {
    BackendOptions backend;
    std::unordered_map<std::string, std::string> options;
};

}  // namespace engine::runtime
