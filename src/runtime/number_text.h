#pragma once

#include <cstddef>
#include <string>

namespace engine::runtime {

// The text a default-formatted output stream writes for a double (six
// significant digits, %g style), independent of the process locale.
std::string format_stream_double(double value);

// The same with an explicit number of significant digits.
std::string format_stream_double(double value, int precision);

// strtof / strtod in the C locale, whatever locale the host has set: same
// prefix rules, end pointer and errno (ERANGE) reporting as the C library.
float classic_strtof(const char* text, char** end);
double classic_strtod(const char* text, char** end);

// std::stof in the C locale: leading white space skipped, the longest valid
// prefix converted; std::invalid_argument("stof") when nothing converts and
// std::out_of_range("stof") on a range error.
float classic_stof(const std::string& text, std::size_t* consumed = nullptr);

}  // namespace engine::runtime
