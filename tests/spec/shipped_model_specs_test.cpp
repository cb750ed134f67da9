// The specification files the project ships in model_specs/ pass the
// schema-1 validator and name the family of their file name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "spec/json_value.h"
#include "spec/model_spec_validator.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

TEST(ShippedModelSpecs, AreValidSchemaOneDocuments) {
    const fs::path directory = fs::path(KORVEL_SOURCE_DIR) / "model_specs";
    int checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().string());
        const JsonValue document = read_json_file(entry.path());
        EXPECT_NO_THROW(validate_model_spec(document, entry.path().filename().string()));
        ASSERT_NE(document.find("schema_version"), nullptr);
        EXPECT_EQ(document.at("family").as_string(), entry.path().stem().string());
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

}  // namespace
}  // namespace engine::spec
