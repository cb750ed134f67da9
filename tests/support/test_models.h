// Small model family for driving the registry and the C interface in tests:
// a loader, a loaded model and sessions that record how they are called.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/model_registry.h"
#include "runtime/voice_model.h"
#include "runtime/voice_session.h"

namespace engine::test_support {

struct CallLog {
    int can_load = 0;
    int inspect = 0;
    int load = 0;
    std::vector<std::string> events;  // session calls in order, e.g. "prepare", "run"
};

// Answers can_load for paths whose file name starts with the family name.
// Its models support vad (offline and streaming) and asr (offline only; an
// asr session implements only the offline interface whatever its mode).
class TestLoader : public runtime::IVoiceModelLoader {
public:
    explicit TestLoader(std::string family, std::vector<std::string> aliases = {});

    std::string family() const override { return family_; }
    std::vector<std::string> aliases() const override { return aliases_; }
    bool can_load(const runtime::ModelLoadRequest& request) const override;
    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override;
    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override;
    runtime::ModelCapabilities capabilities() const override;

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    bool fail_inspect = false;
    bool fail_load = false;
    // The last request passed to load, and the session options of the last session.
    mutable std::optional<runtime::ModelLoadRequest> last_load;
    std::shared_ptr<std::optional<runtime::SessionOptions>> last_session_options =
        std::make_shared<std::optional<runtime::SessionOptions>>();

private:
    std::string family_;
    std::vector<std::string> aliases_;
};

runtime::ModelCapabilities test_capabilities();

}  // namespace engine::test_support
