/*
 * Exposes the runtime's thread-count option to C callers, turning a thrown parse error into return
 * code 1 with its message in `error`.
 */
#include "thread_option.h"

#include <cstdio>
#include <exception>

#include "runtime/thread_count_option.h"

extern "C" int host_parse_threads(const char* text, int32_t* threads, char* error, size_t error_size) {
    try {
        *threads = engine::runtime::parse_thread_count_option(text != nullptr ? text : "");
        return 0;
    } catch (const std::exception& e) {
        std::snprintf(error, error_size, "%s", e.what());
        return 1;
    }
}

extern "C" int32_t host_default_threads(void) { return engine::runtime::default_thread_count_option(); }
