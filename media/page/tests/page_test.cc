#include <gtest/gtest.h>
TEST(PageTest, Placeholder) {}
