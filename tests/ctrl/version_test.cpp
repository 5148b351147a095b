#include "ctrl/upgrade.h"

#include <gtest/gtest.h>

namespace {

struct version_case {
    const char *new_version;
    const char *cur_version;
    uint8_t expected;
};

TEST(UpgradeCheckVersion, Rule)
{
    const version_case cases[] = {
        {"1.0.0.10", "1.0.0.9", 0},
        {"1.0.1.0", "1.0.0.99", 0},
        {"1.0.0.9", "1.0.0.9", 1},
        {"1.0.0.8", "1.0.0.9", 1},
        {"2.0.0.0", "1.99.99.99", 0},
        {"1.2.3.4", "1.22.33.44", 1},
        {"1.22.33.44", "1.2.3.4", 0},
        {"1.1.0.0", "1.0.9.9", 0},
        // invalid on either side
        {"2.0.0.0", "10.1.1.1", 3},
        {"2.0.0.0", "1.2.3", 3},
        {"1.2.3.456", "1.0.0.0", 3},
        {"1.2..3", "1.0.0.0", 3},
        {"1.2.3.4.5", "1.0.0.0", 3},
        {"", "1.0.0.0", 3},
        {"1.0.0.1", "1.0.0", 3},
        {"1.100.1.1", "1.0.0.0", 3},
        // dots leading or doubled: a cloud text that once read past its end
        {"..12.34", "1.0.0.0", 3},
        {".1.2.3", "1.0.0.0", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.new_version) + " vs " + c.cur_version);
        EXPECT_EQ(upgrade_check_version(c.new_version, c.cur_version), c.expected);
    }
    EXPECT_EQ(upgrade_check_version(nullptr, "1.0.0.0"), 3);
    EXPECT_EQ(upgrade_check_version("1.0.0.0", nullptr), 3);
}

}  // namespace
