// Declared with two variables in its environment (see CMakeLists.txt): each must arrive as a variable of its own.

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TestProperties, EveryDeclaredVariableReachesTheTest)
{
    EXPECT_STREQ(std::getenv("VEMBLARK_FIRST_VARIABLE"), "first");
    EXPECT_STREQ(std::getenv("VEMBLARK_SECOND_VARIABLE"), "second");
}
