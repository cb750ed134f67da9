// The records behind the request, result and event handles.
#pragma once

#include <vector>

#include "korvel.h"
#include "runtime/task_records.h"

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

// A new owned result handle holding `result`.
korvel_result* make_result_handle(runtime::VoiceTaskResult&& result);

// A new event handle from a stream event: its voice-activity items, final
// flag and outputs, with the segments completed by its SpeechEnd items as the
// result view's segments.
korvel_event* make_stream_event(runtime::VoiceTaskStreamEvent&& event);

}  // namespace engine::api
