// One offline voice-activity run through the C interface, from loading the
// model to the result (or the load alone), for tests that only need to know
// whether and how it failed.
#pragma once

#include <string>
#include <vector>

#include "korvel.h"

namespace engine::test {

// The last error of loading the model, or "<no error>".
inline std::string vad_load_error(korvel_registry* registry, const std::string& path) {
    korvel_model* model = nullptr;
    if (korvel_model_load(registry, path.c_str(), nullptr, nullptr, &model) != KORVEL_OK) return korvel_last_error();
    korvel_model_free(model);
    return "<no error>";
}

// The last error of the first failing step of load, session, prepare and
// run on mono `audio`, or "<no error>".
inline std::string vad_run_error(korvel_registry* registry, const std::string& path, const std::vector<float>& audio,
                                 int sample_rate) {
    std::string error = "<no error>";
    korvel_model* model = nullptr;
    korvel_session* session = nullptr;
    korvel_request* request = korvel_request_create();
    korvel_result* result = nullptr;
    const korvel_session_params params{"cpu", 0, 1};
    if (korvel_model_load(registry, path.c_str(), nullptr, nullptr, &model) != KORVEL_OK ||
        korvel_session_create(model, "vad", "offline", &params, nullptr, &session) != KORVEL_OK ||
        korvel_request_set_audio(request, audio.data(), audio.size(), sample_rate, 1) != KORVEL_OK ||
        korvel_session_prepare(session, request) != KORVEL_OK ||
        korvel_session_run(session, request, &result) != KORVEL_OK) {
        error = korvel_last_error();
    }
    korvel_result_free(result);
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    return error;
}

}  // namespace engine::test
