/*
 * Checks the ABI number and build version string the library's C API reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvel.h"

TEST(Version, AbiAndBuild) {
    EXPECT_EQ(korvel_abi_version(), 512);
    EXPECT_EQ(std::string(korvel_build_version()), "0.8.1");
}
