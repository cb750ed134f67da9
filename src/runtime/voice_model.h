// The model interfaces every family implements: a loader recognises,
// inspects and loads a package; the loaded model describes itself and opens
// task sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/model_records.h"
#include "runtime/voice_session.h"

namespace engine::runtime {

class ILoadedVoiceModel {
public:
    virtual ~ILoadedVoiceModel() = default;
    virtual const ModelInfo& info() const = 0;
    virtual const ModelCapabilities& capabilities() const = 0;
    // Throws when the task or mode is not supported or a session option is
    // unknown or malformed.
    virtual std::unique_ptr<IVoiceTaskSession> create_session(const VoiceTaskSelection& selection,
                                                              const SessionOptions& options) const = 0;
};

struct LoaderDescriptor {
    std::string family;
    ModelCapabilities capabilities;
    std::string instruct_format;
    std::vector<std::string> endpoint_hints;
};

class IVoiceModelLoader {
public:
    virtual ~IVoiceModelLoader() = default;
    virtual std::string family() const = 0;
    // Default: no aliases.
    virtual std::vector<std::string> aliases() const;
    // Never throws: any failure answers false.
    virtual bool can_load(const ModelLoadRequest& request) const = 0;
    virtual ModelInspection inspect(const ModelLoadRequest& request) const = 0;
    virtual std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const = 0;
    // Default: empty capabilities.
    virtual ModelCapabilities capabilities() const;
    // Default: "openai_instruct" when a speech-producing task is listed, else "none".
    virtual std::string instruct_format() const;
    // Default: endpoint_hints_for_capabilities(capabilities()).
    virtual std::vector<std::string> endpoint_hints() const;

    LoaderDescriptor describe() const;
};

// The web routes a serving front end would offer for these capabilities.
std::vector<std::string> endpoint_hints_for_capabilities(const ModelCapabilities& capabilities);

}  // namespace engine::runtime
