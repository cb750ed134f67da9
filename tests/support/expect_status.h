// Checks a C interface call's status and the last error it left.
#pragma once

#include <gtest/gtest.h>

#include "korvel.h"

#define EXPECT_STATUS(call, status, message)          \
    do {                                              \
        EXPECT_EQ((call), (status));                  \
        EXPECT_STREQ(korvel_last_error(), (message)); \
    } while (0)
