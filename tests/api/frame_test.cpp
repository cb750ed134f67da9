/*
 * Checks that run_guarded turns a body's return value or thrown exception into a status and a
 * last-error message, and that set_last_error and clear_last_error set and empty the message
 * korvel_last_error reads.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "api/frame.h"
#include "korvel.h"

namespace engine::api {
namespace {

struct NotAnException {};

// bad_alloc maps to 5 and invalid_argument to 1 whatever the default is. A runtime_error, or a
// thrown value that is not a std::exception, falls back to the default status passed in.
TEST(GuardedCall, MapsExceptionsToStatusAndMessage) {
    const struct {
        int default_status;
        int (*body)();
        int status;
        const char* message;
    } cases[] = {
        {4, [] { return 0; }, 0, ""},
        {4, [] { return 6; }, 6, ""},
        {4, []() -> int { throw std::bad_alloc(); }, 5, std::bad_alloc().what()},
        {4, []() -> int { throw std::invalid_argument("bad value"); }, 1, "bad value"},
        {3, []() -> int { throw std::invalid_argument("bad hint"); }, 1, "bad hint"},
        {4, []() -> int { throw std::runtime_error("went wrong"); }, 4, "went wrong"},
        {3, []() -> int { throw std::runtime_error("no load"); }, 3, "no load"},
        {4, []() -> int { throw NotAnException(); }, 4, "unknown error"},
        {3, []() -> int { throw 42; }, 3, "unknown error"},
    };
    for (const auto& c : cases) {
        // Seeding a stale message shows that every guarded call replaces it. A call that returns
        // normally leaves an empty message.
        set_last_error(1, "stale");
        EXPECT_EQ(run_guarded(c.default_status, c.body), c.status) << c.message;
        EXPECT_STREQ(korvel_last_error(), c.message);
    }
}

TEST(GuardedCall, SetLastErrorReturnsItsStatus) {
    EXPECT_EQ(set_last_error(7, std::string("not here")), 7);
    EXPECT_STREQ(korvel_last_error(), "not here");
    clear_last_error();
    EXPECT_STREQ(korvel_last_error(), "");
}

}  // namespace
}  // namespace engine::api
