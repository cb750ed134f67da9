#pragma once

#include <string>

namespace engine::runtime {

// The text a default-formatted output stream writes for a double (six
// significant digits, %g style), independent of the process locale.
std::string format_stream_double(double value);

// The same with an explicit number of significant digits.
std::string format_stream_double(double value, int precision);

}  // namespace engine::runtime
