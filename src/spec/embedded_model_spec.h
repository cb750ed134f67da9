// A model specification stored in a GGUF file's metadata.
#pragma once

#include <string>

namespace engine::spec {

struct EmbeddedModelSpec {
  std::string family;  // korvel.model_spec.family
  std::string json;    // korvel.model_spec.json, the document's JSON text
};

}  // namespace engine::spec
