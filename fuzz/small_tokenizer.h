// A small byte-level BPE tokenizer.json: every byte, a few merges and one
// special token. The encoding target loads it; it seeds the loading target.
#pragma once

#include <string>

namespace korvel_fuzz {

std::string small_tokenizer_json();

}  // namespace korvel_fuzz
