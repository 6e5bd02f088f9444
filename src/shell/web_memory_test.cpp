#include "shell/web_memory.h"

#include <gtest/gtest.h>

namespace {

// Read back from WebKit's settings object: a threshold it refused (they are
// checked against each other as they are set) keeps WebKit's default.
TEST(WebMemoryPolicy, HoldsEveryThresholdAsMeant)
{
    shell::WebMemoryPolicy const policy = shell::web_memory_policy();
    EXPECT_EQ(policy.limit_mb, 2048u);
    EXPECT_DOUBLE_EQ(policy.conservative, 0.5);
    EXPECT_DOUBLE_EQ(policy.strict, 0.8);
    EXPECT_DOUBLE_EQ(policy.kill, 0.0);
    // Weighing reads the process's own mappings on the page's thread.
    EXPECT_GE(policy.poll_s, 300.0);
}

} // namespace
