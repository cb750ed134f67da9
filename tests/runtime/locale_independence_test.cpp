// Numbers are read and written the same way whatever C locale the host sets.

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <cstdlib>
#include <string>

#include "runtime/logging.h"
#include "runtime/options.h"
#include "spec/flat_config.h"
#include "spec/json_value.h"
#include "spec/yaml_config.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

// Builds a locale with a decimal comma under a private directory and makes it
// the process's numeric locale for the lifetime of the object.
class DecimalCommaLocale {
public:
    // localedef writes a de_DE locale into the temporary directory. If that fails and no locale
    // exists at the target, the object stays inactive and the test is skipped.
    DecimalCommaLocale() {
        const std::string target = (dir_.path() / "de_DE.UTF-8").string();
        const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && !std::filesystem::exists(target)) return;
        // LOCPATH is saved so the destructor can put it back.
        const char* old_path = std::getenv("LOCPATH");
        had_locpath_ = old_path != nullptr;
        if (had_locpath_) old_locpath_ = old_path;
        // LOCPATH lets setlocale find the locale just built in the private directory.
        setenv("LOCPATH", dir_.path().c_str(), 1);
        // Copied into a std::string because a later setlocale call may overwrite the returned
        // text.
        saved_ = std::setlocale(LC_NUMERIC, nullptr);
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() {
        if (!saved_.empty()) std::setlocale(LC_NUMERIC, saved_.c_str());
        if (had_locpath_) {
            setenv("LOCPATH", old_locpath_.c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
    }
    bool active() const { return active_; }

private:
    test::TempDir dir_;
    std::string saved_;
    std::string old_locpath_;
    bool had_locpath_ = false;
    bool active_ = false;
};

TEST(LocaleIndependence, NumbersUseADotUnderADecimalCommaLocale) {
    DecimalCommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "could not build a locale with a decimal comma";
    // Confirms the C library now uses a decimal comma, so the checks below mean something.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

    // Each parser and formatter must use a dot whatever the locale; a comma is rejected rather
    // than read as a decimal point.
    EXPECT_EQ(runtime::parse_float_option("0.25", "k"), 0.25f);
    EXPECT_THROW(runtime::parse_float_option("0,25", "k"), std::runtime_error);
    EXPECT_EQ(spec::yaml_float(spec::parse_yaml_config("rate: 1.5\n"), "rate"), 1.5f);
    EXPECT_EQ(spec::parse_json("[0.5]").as_array()[0].as_double(), 0.5);
    EXPECT_EQ(spec::number_to_json_text(0.5), "0.5");
    EXPECT_EQ(spec::parse_flat_json(R"({"x":2.5})").at("x"), "2.5");
    EXPECT_EQ(runtime::format_log_double(123456.5), "123456.5");
}

}  // namespace
}  // namespace engine
