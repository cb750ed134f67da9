/*
 * Keeps one error message per thread for the C interface and answers the status-name, last-error
 * and task-name queries. set_last_error stores the text and hands back the status so a caller can
 * return both in one expression. korvel_last_error reads the calling thread's string, so its
 * pointer can be invalidated by that thread's next set or clear.
 */
#include "api/frame.h"

#include "runtime/voice_task.h"

namespace engine::api {
namespace {

// A function-local thread_local is built on first use in each thread, so threads never see each
// other's messages.
std::string& last_error() noexcept {
    thread_local std::string message;
    return message;
}

}  // namespace

int set_last_error(int status, const char* message) noexcept {
    try {
        last_error().assign(message);
    } catch (...) {
        // No room for the message: an empty text is still better than a stale one.
        last_error().clear();
    }
    return status;
}

int set_last_error(int status, const std::string& message) noexcept { return set_last_error(status, message.c_str()); }

void clear_last_error() noexcept { last_error().clear(); }

}  // namespace engine::api

extern "C" {

KORVEL_API const char* korvel_status_string(int status) {
    switch (status) {
        case KORVEL_OK:
            return "ok";
        case KORVEL_INVALID_ARGUMENT:
            return "invalid argument";
        case KORVEL_UNSUPPORTED_FAMILY:
            return "unsupported family";
        case KORVEL_LOAD_FAILED:
            return "load failed";
        case KORVEL_RUNTIME_ERROR:
            return "runtime error";
        case KORVEL_OUT_OF_MEMORY:
            return "out of memory";
        case KORVEL_INDEX_OUT_OF_RANGE:
            return "index out of range";
        case KORVEL_NOT_AVAILABLE:
            return "not available";
        default:
            return "unknown status";
    }
}

KORVEL_API const char* korvel_last_error(void) { return engine::api::last_error().c_str(); }

// voice_task_table reports its row count through the reference; the returned rows are not needed
// here.
KORVEL_API size_t korvel_task_count(void) {
    std::size_t size = 0;
    engine::runtime::voice_task_table(size);
    return size;
}

KORVEL_API const char* korvel_task_name(size_t index) {
    std::size_t size = 0;
    const engine::runtime::VoiceTaskInfo* rows = engine::runtime::voice_task_table(size);
    // An index past the table yields null rather than a status, and the last error is left as it
    // was.
    return index < size ? rows[index].name.data() : nullptr;
}

KORVEL_API const char* korvel_task_from_spec_name(const char* spec_name) {
    if (spec_name == nullptr) return nullptr;
    // The short names view NUL-terminated static text.
    return engine::runtime::task_name_for_spec_name(spec_name).data();
}

}  // extern "C"
