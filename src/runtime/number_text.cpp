/*
 * Converts between doubles and text in the C locale regardless of the global locale. Formatting
 * imbues each fresh stream with std::locale::classic(), so a globally set decimal comma or digit
 * grouping never appears. Parsing goes through one lazily created POSIX "C" locale_t and the _l
 * variants of strtof and strtod, falling back to the plain functions when newlocale fails.
 */
#include "runtime/number_text.h"

#include <locale>
#include <sstream>

namespace engine::runtime {

std::string format_stream_double(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// The stream keeps default float formatting, so precision counts significant digits: 3 turns
// 3.14159 into "3.14".
std::string format_stream_double(double value, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << value;
    return out.str();
}

}  // namespace engine::runtime

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include <locale.h>

namespace engine::runtime {

namespace {

locale_t c_locale() {
    // Created once on first use by function-static initialisation and never freed; a null result
    // is cached too, so the fallback then holds for the rest of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

float classic_strtof(const char* text, char** end) {
    const locale_t locale = c_locale();
    return locale != static_cast<locale_t>(0) ? strtof_l(text, end, locale) : std::strtof(text, end);
}

double classic_strtod(const char* text, char** end) {
    const locale_t locale = c_locale();
    return locale != static_cast<locale_t>(0) ? strtod_l(text, end, locale) : std::strtod(text, end);
}

float classic_stof(const std::string& text, std::size_t* consumed) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared so a stale ERANGE is not taken as this call's, then restored so the caller
    // sees it unchanged.
    const int saved = errno;
    errno = 0;
    const float value = classic_strtof(begin, &end);
    const int error = errno;
    errno = saved;
    if (end == begin) throw std::invalid_argument("stof");
    if (error == ERANGE) throw std::out_of_range("stof");
    if (consumed != nullptr) *consumed = static_cast<std::size_t>(end - begin);
    return value;
}

}  // namespace engine::runtime
