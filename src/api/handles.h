// The records behind the handles of the C interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel.h"
#include "runtime/model_registry.h"
#include "runtime/task_records.h"
#include "runtime/voice_model.h"

struct korvel_registry {
    std::shared_ptr<const engine::runtime::ModelRegistry> registry;
    std::vector<std::string> families;  // taken once at creation
};

struct korvel_options {
    std::unordered_map<std::string, std::string> values;
};

// Members are destroyed in reverse order: the cached inspection first, the
// registry reference last.
struct korvel_model {
    std::shared_ptr<const engine::runtime::ModelRegistry> registry;
    std::shared_ptr<const engine::runtime::ILoadedVoiceModel> model;
    engine::runtime::ModelLoadRequest load_request;
    std::optional<engine::runtime::ModelInspection> inspection;  // filled by the first option query
};

// The task session dies before the last reference to its model and registry.
struct korvel_session {
    std::shared_ptr<const engine::runtime::ModelRegistry> registry;
    std::shared_ptr<const engine::runtime::ILoadedVoiceModel> model;
    std::unique_ptr<engine::runtime::IVoiceTaskSession> session;
    engine::runtime::RunMode mode = engine::runtime::RunMode::Offline;
    std::string family;
};

struct korvel_request {
    engine::runtime::VoiceTaskRequest request;
};

// `owned` is false for the result view of an event, which korvel_result_free
// leaves alone.
struct korvel_result {
    engine::runtime::VoiceTaskResult result;
    bool owned = true;
};

// An event is a result view first, so an event pointer is also a result
// pointer (korvel_event_as_result).
struct korvel_event : korvel_result {
    std::vector<engine::runtime::VoiceActivity> voice_activity;
    bool is_final = false;
};

namespace engine::api {

// A new registry handle over a registry made from `loaders`.
korvel_registry* make_registry_handle(runtime::LoaderList loaders);

// A new owned result handle holding `result`.
korvel_result* make_result_handle(runtime::VoiceTaskResult&& result);

// A new event handle from a stream event: its voice-activity items, final
// flag and outputs, with the segments completed by its SpeechEnd items as the
// result view's segments.
korvel_event* make_stream_event(runtime::VoiceTaskStreamEvent&& event);

}  // namespace engine::api
