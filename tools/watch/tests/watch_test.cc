#include <gtest/gtest.h>

#include "qv7/watch/watch.h"

TEST(ParseAge, Units) { EXPECT_EQ(qv7::watch::parse_age("7d"), 604800.0); }
