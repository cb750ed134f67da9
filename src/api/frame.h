// What every export shares: the per-thread last error and the guarded call
// that turns exceptions into status codes.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "korvel.h"

namespace engine::api {

// Assigns the calling thread's last error and returns `status` unchanged.
int set_last_error(int status, const char* message) noexcept;
int set_last_error(int status, const std::string& message) noexcept;
void clear_last_error() noexcept;

// Clears the last error, runs `body` (which returns a status) and maps an
// escaping exception to a status: bad_alloc 5, invalid_argument 1, any other
// exception `default_status`, anything else `default_status` with
// "unknown error".
template <typename Body>
int run_guarded(int default_status, Body&& body) noexcept {
    clear_last_error();
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        return set_last_error(KORVEL_OUT_OF_MEMORY, e.what());
    } catch (const std::invalid_argument& e) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, e.what());
    } catch (const std::exception& e) {
        return set_last_error(default_status, e.what());
    } catch (...) {
        return set_last_error(default_status, "unknown error");
    }
}

}  // namespace engine::api
