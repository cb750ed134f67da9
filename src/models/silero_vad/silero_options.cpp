/*
 * Builds Silero detection options from a string option map by laying each key that is present over
 * a base set or the struct defaults. It also reads the weight-type session option under its own
 * namespaced key.
 */
#include "models/silero_vad/silero_options.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/options.h"

namespace engine::models::silero_vad {

SileroVADOptions read_silero_vad_options(const OptionMap& options, const std::optional<SileroVADOptions>& base) {
    using runtime::find_option_float;
    using runtime::find_option_int;
    // Starting from base lets a per-request map override only the keys it names, while the
    // session's values stand for the rest.
    SileroVADOptions out = base.value_or(SileroVADOptions{});
    if (auto v = find_option_float(options, {"threshold"})) out.threshold = *v;
    if (auto v = find_option_int(options, {"min_speech_duration_ms"})) out.min_speech_duration_ms = *v;
    if (auto v = find_option_int(options, {"min_silence_duration_ms"})) out.min_silence_duration_ms = *v;
    if (auto v = find_option_int(options, {"speech_pad_ms"})) out.speech_pad_ms = *v;
    if (auto v = find_option_float(options, {"max_speech_duration_s"})) out.max_speech_duration_s = *v;
    if (auto v = find_option_float(options, {"neg_threshold"})) out.neg_threshold = *v;
    if (auto v = find_option_int(options, {"min_silence_at_max_speech_ms"})) out.min_silence_at_max_speech_ms = *v;
    // The flag is read as a string and handed to parse_bool_option together with its key name.
    if (auto v = runtime::find_option_string(options, {"use_max_poss_sil_at_max_speech"})) {
        out.use_max_poss_sil_at_max_speech = runtime::parse_bool_option(*v, "use_max_poss_sil_at_max_speech");
    }
    return out;
}

assets::TensorStorageType read_silero_vad_weight_type(const OptionMap& options) {
    return runtime::read_weight_type_option(options, "silero_vad.weight_type");
}

}  // namespace engine::models::silero_vad
