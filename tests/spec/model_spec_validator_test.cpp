/*
 * Tests validate_model_spec against two fixture documents from the source tree: a full schema-v1
 * qwen3_asr spec and a legacy form without schema_version. Each case applies JSON edits to the
 * fixture text, either setting a value at a path or dropping a member. The result is parsed and
 * validated under the root label "spec", and the first error message is compared, or "" when the
 * document is valid. Message paths extend "spec" with ".member" and "[index]" steps, so an error
 * in the second task reads "spec.tasks[1]: ...". The cases pin down the document, capability,
 * option, package, source, dependency and legacy rules.
 */
#include "spec/model_spec_validator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "spec/json_edit.h"
#include "spec/json_value.h"

namespace engine::spec {
namespace {

using test::apply_json_edits;
using test::JsonEdit;

// Reads a fixture byte for byte from tests/spec/data under the source tree.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/tests/spec/data/" + name, std::ios::binary);
  // A missing fixture throws, which fails the calling test instead of validating an empty
  // document.
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error text of validating the document, or "" when it is valid.
std::string validation_error(const std::string& text) {
  // Parsing sits outside the try, so an edit that yields broken JSON escapes as an exception and
  // fails the test rather than passing as a validation message.
  const JsonValue document = parse_json(text);
  try {
    validate_model_spec(document, "spec");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// The value is raw JSON text, so string values carry their own quotes, as in "\"ASR\"". Paths use
// dots and [index], and the empty path replaces the root.
JsonEdit set(std::string path, std::string value) { return {std::move(path), std::move(value)}; }
// An empty value means the member at the path is removed.
JsonEdit drop(std::string path) { return {std::move(path), std::nullopt}; }

struct Case {
  const char* rule;
  std::vector<JsonEdit> edits;
  // The expected first error, checked verbatim.
  const char* error;  // "" when the edited document is valid
};

// Every case starts again from the unedited base text, so edits never carry over between cases.
// Within a case the edits are applied in the order listed.
void run_cases(const std::string& base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Labels any failure with the rule name of the case.
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(validation_error(apply_json_edits(base, c.edits)), c.error);
  }
}

TEST(ModelSpecValidator, AcceptsCompleteDocumentAndLegacyForm) {
  EXPECT_EQ(validation_error(read_fixture("qwen3_asr.json")), "");
  EXPECT_EQ(validation_error(read_fixture("qwen3_asr_legacy.json")), "");
  // A document without schema_version is taken as the legacy form, which needs only family and
  // sources.
  EXPECT_EQ(validation_error(R"({"family": "qwen3_asr", "sources": []})"), "");
}

// At document level, schema_version must equal the integer 1. Text "1", true and 1e300 are
// rejected, while 1.0 is accepted as integral. family, status and ui are required. category,
// status, tasks, modes and runtime tags come from fixed vocabularies and are case-sensitive, so
// "ASR" and "Streaming" fail. tasks and languages must be non-empty and hold no repeats, while
// runtime tags may be empty or repeat.
TEST(ModelSpecValidator, DocumentLevelFaults) {
  // Members are checked in a fixed order: a bad category is reported before the missing ui, but
  // the missing ui is reported before a bad sources. When status is experimental, packages may be
  // empty, but ui.recommended_package must then be dropped, because it has to name a declared
  // package such as safetensors-bf16. Unknown members are ignored at every level.
  run_cases(read_fixture("qwen3_asr.json"), {
      {"root is not an object", {set("", "[]")}, "spec: expected object"},
      {"schema version 2", {set("schema_version", "2")}, "spec.schema_version: expected 1"},
      {"schema version as text", {set("schema_version", "\"1\"")}, "spec.schema_version: expected 1"},
      {"schema version as bool", {set("schema_version", "true")}, "spec.schema_version: expected 1"},
      {"schema version with a fraction", {set("schema_version", "1.5")}, "json number is not an integer"},
      {"schema version beyond the integer range", {set("schema_version", "1e300")}, "spec.schema_version: expected 1"},
      {"schema version written as a fraction of one", {set("schema_version", "1.0")}, ""},
      {"family missing", {drop("family")}, "spec: missing required field 'family'"},
      {"family empty", {set("family", "\"\"")}, "spec.family: expected non-empty string"},
      {"display name of wrong type", {set("display_name", "3")}, "spec.display_name: expected non-empty string"},
      {"category of wrong type", {set("category", "5")}, "spec.category: expected non-empty string"},
      {"category out of vocabulary", {set("category", "\"ASR\"")}, "spec.category: unknown category 'ASR'"},
      {"status missing", {drop("status")}, "spec: missing required field 'status'"},
      {"status out of vocabulary", {set("status", "\"stable\"")}, "spec.status: unknown status 'stable'"},
      {"tasks not an array", {set("tasks", "\"asr\"")}, "spec.tasks: expected array"},
      {"tasks empty", {set("tasks", "[]")}, "spec.tasks: task array must not be empty"},
      {"task repeated", {set("tasks[1]", "\"asr\"")}, "spec.tasks[1]: duplicate task 'asr'"},
      {"short task name is not a spec name", {set("tasks[0]", "\"clon\"")}, "spec.tasks[0]: unknown task 'clon'"},
      {"mode in capitals", {set("modes[1]", "\"Streaming\"")}, "spec.modes[1]: unknown mode 'Streaming'"},
      {"languages empty", {set("languages", "[]")}, "spec.languages: language array must not be empty"},
      {"language repeated", {set("languages[1]", "\"Chinese\"")}, "spec.languages[1]: duplicate language 'Chinese'"},
      {"language empty", {set("languages[0]", "\"\"")}, "spec.languages[0]: expected non-empty string"},
      {"runtime not an object", {set("runtime", "\"cpu\"")}, "spec.runtime: expected object"},
      {"runtime tags missing", {drop("runtime.tags")}, "spec.runtime: missing required field 'tags'"},
      {"runtime tag in capitals", {set("runtime.tags[0]", "\"GGUF\"")}, "spec.runtime.tags[0]: unknown runtime tag 'GGUF'"},
      {"runtime tags may be empty", {set("runtime.tags", "[]")}, ""},
      {"runtime tags may repeat", {set("runtime.tags", R"(["gguf", "gguf"])")}, ""},
      {"ui missing", {drop("ui")}, "spec: missing required field 'ui'"},
      {"earlier member reported before missing ui", {drop("ui"), set("category", "\"ASR\"")}, "spec.category: unknown category 'ASR'"},
      {"missing ui reported before later member", {drop("ui"), set("sources", "{}")}, "spec: missing required field 'ui'"},
      {"recommended package missing", {drop("ui.recommended_package")}, "spec.ui.recommended_package: missing required field"},
      {"recommended package unknown", {set("ui.recommended_package", "\"gguf\"")}, "spec.ui.recommended_package: unknown package 'gguf'"},
      {"recommended package empty", {set("ui.recommended_package", "\"\"")}, "spec.ui.recommended_package: expected non-empty string"},
      {"min vram as text", {set("ui.min_vram_gb", "\"8\"")}, "spec.ui.min_vram_gb: expected number"},
      {"min vram negative", {set("ui.min_vram_gb", "-3")}, ""},
      {"ui tag in lower case", {set("ui.tags[0]", "\"asr\"")}, "spec.ui.tags[0]: unknown UI tag 'asr'"},
      {"ui docs missing", {drop("ui.docs")}, "spec.ui: missing required field 'docs'"},
      {"ui doc empty", {set("ui.docs", R"([""])")}, "spec.ui.docs[0]: expected non-empty string"},
      {"ui summary empty", {set("ui.summary", "\"\"")}, "spec.ui.summary: expected non-empty string"},
      {"experimental status allows no packages", {set("status", "\"experimental\""), set("packages", "[]"), drop("ui.recommended_package")}, ""},
      {"experimental without packages recommends none", {set("status", "\"experimental\""), set("packages", "[]")}, "spec.ui.recommended_package: unknown package 'safetensors-bf16'"},
      {"other status needs packages", {set("packages", "[]")}, "spec.packages: packages must not be empty unless status is experimental"},
      {"sources not an array", {set("sources", "{}")}, "spec.sources: expected array"},
      {"sources may be empty", {set("sources", "[]")}, ""},
      {"unnamed members are ignored", {set("extra", "1"), set("runtime.extra", "null"), set("ui.extra", "[]")}, ""},
  });
}

// capabilities must be an object and may be empty. Each key must be one of the model's tasks
// ("vad" is not). Its list must be non-empty, unique, and drawn from that task's capability set,
// so "stems" is unknown for asr. A declared task with no typed capabilities, such as speaker,
// rejects any list.
TEST(ModelSpecValidator, CapabilityFaults) {
  // Keys are checked in name order, not in the order written: with {"vad": [], "align": []} the
  // error is reported for align.
  run_cases(read_fixture("qwen3_asr.json"), {
      {"capabilities not an object", {set("capabilities", "[]")}, "spec.capabilities: expected object"},
      {"capabilities may be empty", {set("capabilities", "{}")}, ""},
      {"capability list empty", {set("capabilities.asr", "[]")}, "spec.capabilities.asr: capability array must not be empty"},
      {"capability repeated", {set("capabilities.asr", R"(["segments", "segments"])")}, "spec.capabilities.asr[1]: duplicate capability 'segments'"},
      {"capability of another task", {set("capabilities.asr", R"(["segments", "stems"])")}, "spec.capabilities.asr[1]: unknown capability 'stems'"},
      {"capability empty before repeat test", {set("capabilities.asr", R"(["segments", ""])")}, "spec.capabilities.asr[1]: expected non-empty string"},
      {"capability key not a declared task", {set("capabilities.vad", R"(["speech_segments"])")}, "spec.capabilities.vad: capability key must be one of this model's tasks"},
      {"declared task without typed capabilities", {set("tasks[1]", "\"speaker\""), set("capabilities.speaker", R"(["x"])")}, "spec.capabilities.speaker: task does not define typed capabilities"},
      {"first bad member by name", {set("capabilities", R"({"vad": [], "align": []})")}, "spec.capabilities.align: capability key must be one of this model's tasks"},
  });
}

// options must be an object with load, session and request scopes, each an array of objects that
// need name, type, required and description. Request entries are checked before the missing load
// scope is reported. A request name may contain a dot only as qwen3_asr.<name> with a non-empty
// rest. Load and session names must have no dot, since their public key is derived. Types come
// from a vocabulary, and a shared key such as max_tokens must keep its registered type.
TEST(ModelSpecValidator, OptionFaults) {
  // A complete string_list option, used to replace load[0] whole in the cases that need a
  // list-typed entry.
  const std::string entry = R"({"name": "phonemes", "type": "string_list", "required": false, "description": "d"})";
  // preset and values apply only to enum options and exclude each other, and an enum needs one of
  // them. Values must be a non-empty array of non-empty strings and may repeat. required must be a
  // bool even when a default is given. A default must not be null, must match the type, and must
  // lie within the enum values or the preset's values: "q8_0" is outside session[4]'s preset but
  // inside session[5]'s. min and max are numbers allowed only on int and float types and their
  // lists, with min at most max (equal bounds are accepted) and the default within them. Names may
  // repeat within a scope.
  run_cases(read_fixture("qwen3_asr.json"), {
      {"options not an object", {set("options", "[]")}, "spec.options: expected object"},
      {"load scope missing", {drop("options.load")}, "spec.options: missing required field 'load'"},
      {"request scope checked before missing load", {drop("options.load"), set("options.request[0].type", "\"integer\"")}, "spec.options.request[0].type: unknown option type 'integer'"},
      {"scope not an array", {set("options.session", "{}")}, "spec.options.session: expected array"},
      {"entry not an object", {set("options.request[0]", "\"language\"")}, "spec.options.request[0]: expected object"},
      {"name missing", {drop("options.request[0].name")}, "spec.options.request[0]: missing required field 'name'"},
      {"name empty", {set("options.request[0].name", "\"\"")}, "spec.options.request[0].name: expected non-empty string"},
      {"dotted request name of another family", {set("options.request[6].name", "\"other.preserve_punctuation\"")}, "spec.options.request[6].name: dotted request option 'other.preserve_punctuation' must use namespace qwen3_asr.<name>"},
      {"dotted request name ending after the family", {set("options.request[6].name", "\"qwen3_asr.\"")}, "spec.options.request[6].name: dotted request option 'qwen3_asr.' must use namespace qwen3_asr.<name>"},
      {"dotted request name may have any type", {set("options.request[6].name", "\"qwen3_asr.seed\"")}, ""},
      {"session name with a dot", {set("options.session[7].name", "\"qwen3_asr.vad_model_path\"")}, "spec.options.session[7].name: session option must be local; the public key is derived as qwen3_asr.<name>"},
      {"load name with a dot", {set("options.load[0]", R"({"name": "a.b", "type": "int", "required": true, "description": "d"})")}, "spec.options.load[0].name: load option must be local; the public key is derived as qwen3_asr.<name>"},
      {"type missing", {drop("options.request[0].type")}, "spec.options.request[0]: missing required field 'type'"},
      {"type out of vocabulary", {set("options.request[1].type", "\"integer\"")}, "spec.options.request[1].type: unknown option type 'integer'"},
      {"shared key with another type", {set("options.request[1].type", "\"float\"")}, "spec.options.request[1].type: shared option 'max_tokens' must use its registered type"},
      {"preset on a string option", {set("options.request[0].preset", "\"weight_type_full\"")}, "spec.options.request[0].preset: presets are allowed only for enum options"},
      {"preset unknown", {set("options.session[5].preset", "\"Weight_type_full\"")}, "spec.options.session[5].preset: unknown option preset 'Weight_type_full'"},
      {"preset empty", {set("options.session[5].preset", "\"\"")}, "spec.options.session[5].preset: expected non-empty string"},
      {"preset and values", {set("options.session[5].values", R"(["native"])")}, "spec.options.session[5].values: enum options must use either preset or values, not both"},
      {"enum without values or preset", {drop("options.request[4].values")}, "spec.options.request[4].values: enum option requires values or preset"},
      {"enum values not an array", {set("options.request[4].values", "\"auto\"")}, "spec.options.request[4].values: expected array"},
      {"enum value empty", {set("options.request[4].values[1]", "\"\"")}, "spec.options.request[4].values[1]: expected non-empty string"},
      {"enum values empty", {set("options.request[4].values", "[]")}, "spec.options.request[4].values: enum option values must not be empty"},
      {"enum values may repeat", {set("options.request[4].values[4]", "\"auto\"")}, ""},
      {"values on an int option", {set("options.request[1].values", R"(["1"])")}, "spec.options.request[1].values: values are allowed only for enum options"},
      {"required missing despite a default", {drop("options.request[1].required")}, "spec.options.request[1]: missing required field 'required'"},
      {"required as text", {set("options.request[1].required", "\"no\"")}, "spec.options.request[1].required: expected bool"},
      {"null default", {set("options.request[1].default", "null")}, "spec.options.request[1].default: use absent default instead of null"},
      {"bool default as text", {set("options.request[2].default", "\"false\"")}, "spec.options.request[2].default: expected bool default"},
      {"int default as digits", {set("options.request[1].default", "\"512\"")}, "spec.options.request[1].default: expected numeric default"},
      {"int default may be fractional", {set("options.request[1].default", "1.5")}, ""},
      {"path default as number", {set("options.session[7].default", "1")}, "spec.options.session[7].default: expected string default"},
      {"enum default as number", {set("options.request[4].default", "1")}, "spec.options.request[4].default: expected string default"},
      {"list default as text", {set("options.load[0]", entry), set("options.load[0].default", "\"a\"")}, "spec.options.load[0].default: expected array default"},
      {"default outside the preset", {set("options.session[4].default", "\"q8_0\"")}, "spec.options.session[4].default: default is not in preset values"},
      {"default inside a larger preset", {set("options.session[5].default", "\"q8_0\"")}, ""},
      {"default outside the enum values", {set("options.request[4].default", "\"quiet_energy\"")}, "spec.options.request[4].default: default is not in enum values"},
      {"range on a string option", {set("options.request[0].max", "10")}, "spec.options.request[0]: min/max are allowed only for int or float options"},
      {"float list may carry a range", {set("options.load[0]", entry), set("options.load[0].name", "\"curve\""), set("options.load[0].type", "\"float_list\""), set("options.load[0].min", "0"), set("options.load[0].max", "1"), set("options.load[0].default", "[5]")}, ""},
      {"min as text", {set("options.request[1].min", "\"1\"")}, "spec.options.request[1].min: expected numeric min"},
      {"max as text", {set("options.request[5].max", "\"300\"")}, "spec.options.request[5].max: expected numeric max"},
      {"min above max", {set("options.request[5].min", "400")}, "spec.options.request[5].min: min must not exceed max"},
      {"equal bounds", {set("options.request[5].min", "300")}, ""},
      {"default below min", {set("options.request[1].default", "0")}, "spec.options.request[1].default: default is below min"},
      {"default above max", {set("options.request[5].default", "301")}, "spec.options.request[5].default: default exceeds max"},
      {"description missing", {drop("options.request[0].description")}, "spec.options.request[0]: missing required field 'description'"},
      {"description empty", {set("options.request[0].description", "\"\"")}, "spec.options.request[0].description: expected non-empty string"},
      {"names may repeat within a scope", {set("options.session[9]", R"({"name": "vad_model_path", "type": "string", "required": true, "description": "d"})")}, ""},
  });
}

// packages must be an array of objects, each needing id, target_directory and a non-empty files
// array of non-empty strings (file names may repeat). format and precision come from
// case-sensitive vocabularies. Exactly one package is the default: a second one is reported at
// that package, and none is reported at "spec.packages". Ids must be unique, and the entry's own
// fields are checked before its id is compared, so a bad format wins over a duplicate id.
TEST(ModelSpecValidator, PackageAndDownloadFaults) {
  // Each package needs its own download or a package_defaults.download, and package_defaults is
  // checked before packages. For the fixture's default download, repo is required and revision,
  // include, exclude, strip_prefix and gated are type-checked. A modelscope_snapshot with an empty
  // include is accepted. local_snapshot needs path and checks include but ignores exclude.
  // converter needs description and unsupported needs reason.
  run_cases(read_fixture("qwen3_asr.json"), {
      {"packages not an array", {set("packages", "{}")}, "spec.packages: expected array"},
      {"package not an object", {set("packages[0]", "\"bf16\"")}, "spec.packages[0]: expected object"},
      {"id missing", {drop("packages[0].id")}, "spec.packages[0]: missing required field 'id'"},
      {"display name empty", {set("packages[0].display_name", "\"\"")}, "spec.packages[0].display_name: expected non-empty string"},
      {"format out of vocabulary", {set("packages[1].format", "\"GGUF\"")}, "spec.packages[1].format: unknown format 'GGUF'"},
      {"precision in capitals", {set("packages[1].precision", "\"Q8_0\"")}, "spec.packages[1].precision: unknown precision 'Q8_0'"},
      {"target directory missing", {drop("packages[0].target_directory")}, "spec.packages[0]: missing required field 'target_directory'"},
      {"files not an array", {set("packages[0].files", "\"model.gguf\"")}, "spec.packages[0].files: expected array"},
      {"files empty", {set("packages[0].files", "[]")}, "spec.packages[0].files: files must not be empty"},
      {"file name empty", {set("packages[0].files[1]", "\"\"")}, "spec.packages[0].files[1]: expected non-empty string"},
      {"file names may repeat", {set("packages[0].files[1]", "\"config.json\"")}, ""},
      {"default as text", {set("packages[0].default", "\"yes\"")}, "spec.packages[0].default: expected bool"},
      {"two defaults", {set("packages[1].default", "true")}, "spec.packages[1].default: only one package can be default"},
      {"no default", {drop("packages[0].default")}, "spec.packages: one package must be marked default"},
      {"id repeated", {set("packages[1].id", "\"safetensors-bf16\"")}, "spec.packages[1].id: duplicate package id 'safetensors-bf16'"},
      {"entry checked before its id is compared", {set("packages[1].id", "\"safetensors-bf16\""), set("packages[1].format", "\"zip\"")}, "spec.packages[1].format: unknown format 'zip'"},
      {"no download anywhere", {drop("package_defaults")}, "spec.packages[0].download: missing package download and package_defaults.download"},
      {"defaults without download", {set("package_defaults", "{}")}, "spec.packages[0].download: missing package download and package_defaults.download"},
      {"defaults checked before packages", {set("package_defaults", "\"hf\""), set("packages", "{}")}, "spec.package_defaults: expected object"},
      {"strip prefix empty", {set("packages[0].strip_prefix", "\"\"")}, "spec.packages[0].strip_prefix: expected non-empty string"},
      {"description empty", {set("packages[1].description", "\"\"")}, "spec.packages[1].description: expected non-empty string"},
      {"download not an object", {set("package_defaults.download", "[]")}, "spec.package_defaults.download: expected object"},
      {"download kind missing", {drop("package_defaults.download.kind")}, "spec.package_defaults.download: missing required field 'kind'"},
      {"download kind out of vocabulary", {set("packages[1].download.kind", "\"git\"")}, "spec.packages[1].download.kind: unknown download kind 'git'"},
      {"snapshot repo missing", {drop("package_defaults.download.repo")}, "spec.package_defaults.download: missing required field 'repo'"},
      {"snapshot revision empty", {set("package_defaults.download.revision", "\"\"")}, "spec.package_defaults.download.revision: expected non-empty string"},
      {"snapshot include not an array", {set("package_defaults.download.include", "\"*\"")}, "spec.package_defaults.download.include: expected array"},
      {"snapshot exclude element empty", {set("package_defaults.download.exclude", R"([""])")}, "spec.package_defaults.download.exclude[0]: expected non-empty string"},
      {"snapshot strip prefix empty", {set("package_defaults.download.strip_prefix", "\"\"")}, "spec.package_defaults.download.strip_prefix: expected non-empty string"},
      {"snapshot gated as number", {set("package_defaults.download.gated", "1")}, "spec.package_defaults.download.gated: expected bool"},
      {"mirror snapshot with empty include", {set("package_defaults.download", R"({"kind": "modelscope_snapshot", "repo": "r", "include": []})")}, ""},
      {"local snapshot without path", {set("packages[1].download", R"({"kind": "local_snapshot"})")}, "spec.packages[1].download: missing required field 'path'"},
      {"local snapshot include element empty", {set("packages[1].download", R"({"kind": "local_snapshot", "path": "/m", "include": [""], "exclude": 3})")}, "spec.packages[1].download.include[0]: expected non-empty string"},
      {"local snapshot ignores exclude", {set("packages[1].download", R"({"kind": "local_snapshot", "path": "/m", "exclude": 3})")}, ""},
      {"converter without description", {set("packages[1].download", R"({"kind": "converter", "converter": "x"})")}, "spec.packages[1].download: missing required field 'description'"},
      {"unsupported without reason", {set("packages[1].download", R"({"kind": "unsupported"})")}, "spec.packages[1].download: missing required field 'reason'"},
      {"unsupported with reason", {set("packages[1].download", R"({"kind": "unsupported", "reason": "licence"})")}, ""},
  });
}

// Each source is an object needing a format from the lower-case vocabulary; onnx is accepted even
// though it is never loaded. It also needs a roots object mapping non-empty ids to non-empty
// strings. The files, optional_files, tensors and optional_tensors lists are optional objects with
// non-empty ids, and the same id may appear in two lists.
TEST(ModelSpecValidator, SourceFaults) {
  // A reference is "root:path" with a non-empty root that must be declared. Only the first colon
  // splits it, so "package:" and "package:a:b" are valid, while ":x", "x" and "" are not. In
  // tensors and optional_tensors a reference may also be an object with a source reference and an
  // optional non-empty prefix; in files it must be a string. Ids are checked in name order, so "a"
  // is reported before "b".
  run_cases(read_fixture("qwen3_asr.json"), {
      {"source not an object", {set("sources[0]", "\"gguf\"")}, "spec.sources[0]: expected object"},
      {"format missing", {drop("sources[0].format")}, "spec.sources[0]: missing required field 'format'"},
      {"format empty", {set("sources[0].format", "\"\"")}, "spec.sources[0].format: expected non-empty string"},
      {"format in capitals", {set("sources[0].format", "\"GGUF\"")}, "spec.sources[0].format: unknown format 'GGUF'"},
      {"format never loaded still valid", {set("sources[0].format", "\"onnx\"")}, ""},
      {"roots missing", {drop("sources[0].roots")}, "spec.sources[0]: missing required field 'roots'"},
      {"roots not an object", {set("sources[0].roots", "[]")}, "spec.sources[0].roots: expected object"},
      {"root value empty", {set("sources[0].roots.model", "\"\"")}, "spec.sources[0].roots.model: expected non-empty string"},
      {"root id empty", {set("sources[1].roots", R"({"": ".", "package": "."})")}, "spec.sources[1].roots: root id must not be empty"},
      {"source without lists", {set("sources[0]", R"({"format": "gguf", "roots": {}})")}, ""},
      {"list not an object", {set("sources[1].files", "[]")}, "spec.sources[1].files: expected object"},
      {"resource id empty", {set("sources[1].optional_tensors", R"({"": "package:x"})")}, "spec.sources[1].optional_tensors: resource id must not be empty"},
      {"reference starting with a colon", {set("sources[1].files.config", "\":x\"")}, "spec.sources[1].files.config: invalid resource reference ':x'"},
      {"reference without a colon", {set("sources[1].files.config", "\"x\"")}, "spec.sources[1].files.config: invalid resource reference 'x'"},
      {"reference empty", {set("sources[1].optional_files.vocab", "\"\"")}, "spec.sources[1].optional_files.vocab: invalid resource reference ''"},
      {"reference to an undeclared root", {set("sources[1].files.config", "\"other:x\"")}, "spec.sources[1].files.config: unknown root 'other'"},
      {"reference to the root itself and with a colon in the path", {set("sources[1].files.config", "\"package:\""), set("sources[1].files.extra", "\"package:a:b\"")}, ""},
      {"reference of another type", {set("sources[1].tensors.weights", "5")}, "spec.sources[1].tensors.weights: expected object"},
      {"prefixed tensor reference", {set("sources[1].tensors.weights", R"({"source": "package:enc.gguf", "prefix": "encoder"})")}, ""},
      {"prefix empty", {set("sources[1].tensors.weights", R"({"source": "package:enc.gguf", "prefix": ""})")}, "spec.sources[1].tensors.weights.prefix: expected non-empty string"},
      {"prefixed reference without source", {set("sources[1].tensors.weights", R"({"prefix": "encoder"})")}, "spec.sources[1].tensors.weights: missing required field 'source'"},
      {"prefixed reference source malformed", {set("sources[1].tensors.weights", R"({"source": "x"})")}, "spec.sources[1].tensors.weights.source: invalid resource reference 'x'"},
      {"prefixed reference to an undeclared root", {set("sources[1].tensors.weights", R"({"source": "other:x"})")}, "spec.sources[1].tensors.weights: unknown root 'other'"},
      {"prefixed reference among files", {set("sources[1].files.config", R"({"source": "package:config.json"})")}, "spec.sources[1].files.config: file references must be strings; prefixed references are allowed only in tensors and optional_tensors"},
      {"same id in two lists", {set("sources[1].optional_files.config", "\"package:config.json\"")}, ""},
      {"first bad reference by id", {set("sources[1].files", R"({"b": "bad:x", "a": "worse:x"})")}, "spec.sources[1].files.a: unknown root 'worse'"},
  });
}

TEST(ModelSpecValidator, DependencyFaults) {
  // at builds member paths inside the first dependency, as in "dependencies[0].kind".
  const char* dep = "dependencies[0]";
  const auto at = [dep](const char* member) { return std::string(dep) + "." + member; };
  // dependencies must be an array of objects. kind and scope come from case-sensitive
  // vocabularies, and family must be non-empty. option must be a local name declared in
  // options.<scope>: vad_model_path passes for its scope but fails once the scope is load. The
  // legacy members required_for and package are rejected even when empty or null. If required is
  // true, required_when must be absent. If it is false, required_when must be a non-empty array of
  // objects with scope, option_key and equals.
  run_cases(read_fixture("qwen3_asr.json"), {
      {"dependencies not an array", {set("dependencies", "{}")}, "spec.dependencies: expected array"},
      {"dependencies may be empty", {set("dependencies", "[]")}, ""},
      {"entry not an object", {set(dep, "\"silero_vad\"")}, "spec.dependencies[0]: expected object"},
      {"kind missing", {drop(at("kind"))}, "spec.dependencies[0]: missing required field 'kind'"},
      {"kind in capitals", {set(at("kind"), "\"Model\"")}, "spec.dependencies[0].kind: unknown dependency kind 'Model'"},
      {"family empty", {set(at("family"), "\"\"")}, "spec.dependencies[0].family: expected non-empty string"},
      {"scope out of vocabulary", {set(at("scope"), "\"global\"")}, "spec.dependencies[0].scope: unknown dependency scope 'global'"},
      {"option given as public key", {set(at("option"), "\"qwen3_asr.vad_model_path\"")}, "spec.dependencies[0].option: dependency option must be local; the public key is derived as qwen3_asr.<option>"},
      {"option not declared in its scope", {set(at("scope"), "\"load\"")}, "spec.dependencies[0].option: dependency option 'vad_model_path' is not declared in options.load"},
      {"required as text", {set(at("required"), "\"no\"")}, "spec.dependencies[0].required: expected bool"},
      {"legacy required_for", {set(at("required_for"), "[]")}, "spec.dependencies[0].required_for: use typed required_when conditions"},
      {"legacy package hint", {set(at("package"), "null")}, "spec.dependencies[0].package: dependency package hints are not part of the core contract"},
      {"required with conditions", {set(at("required"), "true"), set(at("required_when"), "[]")}, "spec.dependencies[0].required_when: required dependencies must not have conditions"},
      {"required without conditions", {set(at("required"), "true"), drop(at("required_when"))}, ""},
      {"optional without conditions", {drop(at("required_when"))}, "spec.dependencies[0].required_when: optional dependencies require typed conditions"},
      {"conditions not an array", {set(at("required_when"), "{}")}, "spec.dependencies[0].required_when: expected array"},
      {"conditions empty", {set(at("required_when"), "[]")}, "spec.dependencies[0].required_when: required_when must not be empty"},
      {"condition not an object", {set(at("required_when[0]"), "\"vad\"")}, "spec.dependencies[0].required_when[0]: expected object"},
      {"condition scope missing", {drop(at("required_when[0].scope"))}, "spec.dependencies[0].required_when[0]: missing required field 'scope'"},
      {"condition scope in capitals", {set(at("required_when[0].scope"), "\"Request\"")}, "spec.dependencies[0].required_when[0].scope: unknown dependency scope 'Request'"},
      {"condition option key missing", {drop(at("required_when[0].option_key"))}, "spec.dependencies[0].required_when[0]: missing required field 'option_key'"},
      {"session condition by local name", {set(at("required_when[0]"), R"({"scope": "session", "option_key": "weight_type", "equals": "q8_0"})")}, "spec.dependencies[0].required_when[0].option_key: required_when option_key 'weight_type' is not declared in options.session"},
      {"session condition by public key", {set(at("required_when[0]"), R"({"scope": "session", "option_key": "qwen3_asr.weight_type", "equals": "q8_0"})")}, ""},
      {"condition key of another family", {set(at("required_when[0].option_key"), "\"other.language\"")}, "spec.dependencies[0].required_when[0].option_key: dotted request option 'other.language' must use namespace qwen3_asr.<name>"},
      {"condition value missing", {drop(at("required_when[0].equals"))}, "spec.dependencies[0].required_when[0]: missing required field 'equals'"},
      {"condition value empty", {set(at("required_when[0].equals"), "\"\"")}, "spec.dependencies[0].required_when[0].equals: expected non-empty string"},
      {"condition value null", {set(at("required_when[0].equals"), "null")}, "spec.dependencies[0].required_when[0].equals: expected bool, number, or string"},
      {"condition value number", {set(at("required_when[0].equals"), "0.5")}, ""},
      {"bundled model without path", {set(at("kind"), "\"bundled_model\"")}, "spec.dependencies[0]: missing required field 'path'"},
      {"bundled model conditions checked before path", {set(at("kind"), "\"bundled_model\""), set(at("required_when[0].equals"), "[]")}, "spec.dependencies[0].required_when[0].equals: expected bool, number, or string"},
      {"bundled model with path", {set(at("kind"), "\"bundled_model\""), set(at("path"), "\"vad\"")}, ""},
      {"model with an ignored path", {set(at("path"), "3")}, ""},
      {"second entry checked", {set("dependencies[1].option", "\"aligner_model_path\"")}, "spec.dependencies[1].option: dependency option 'aligner_model_path' is not declared in options.session"},
  });
}

// In the legacy form only family and sources are checked, under the same source rules. Other
// members are not looked at, even when malformed.
TEST(ModelSpecValidator, LegacyFormFaults) {
  run_cases(read_fixture("qwen3_asr_legacy.json"), {
      {"other members are not looked at", {set("tasks", "7"), set("options", "null")}, ""},
      {"family missing", {drop("family")}, "spec: missing required field 'family'"},
      {"family empty", {set("family", "\"\"")}, "spec.family: expected non-empty string"},
      {"sources missing", {drop("sources")}, "spec: missing required field 'sources'"},
      {"sources not an array", {set("sources", "{}")}, "spec.sources: expected array"},
      {"source entries checked", {set("sources[1].tensors.weights", "\"weights:model.safetensors\"")}, "spec.sources[1].tensors.weights: unknown root 'weights'"},
  });
}

}  // namespace
}  // namespace engine::spec
