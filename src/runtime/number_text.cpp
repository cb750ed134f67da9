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

std::string format_stream_double(double value, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << value;
    return out.str();
}

}  // namespace engine::runtime
