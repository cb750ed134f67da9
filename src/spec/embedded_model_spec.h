// A model specification stored in a GGUF file's metadata: its family
// (korvel.model_spec.family) and the document's JSON text
// (korvel.model_spec.json). The GGUF reader fills it.
#pragma once

#include "assets/gguf_embedded.h"

namespace engine::spec {

using assets::EmbeddedModelSpec;

}  // namespace engine::spec
