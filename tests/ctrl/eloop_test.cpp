#include "ctrl/eloop.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A controllable clock: fixed time, and a boot-time clock that can fail.
struct fake_clock {
    static inline int64_t sec = 1000;
    static inline int64_t usec = 0;
    static inline bool boot_fails = false;
    static inline std::vector<clockid_t> asked;
    static int read(clockid_t id, struct timespec *ts)
    {
        asked.push_back(id);
        if (id == CLOCK_BOOTTIME && boot_fails) {
            errno = EINVAL;
            return -1;
        }
        ts->tv_sec = sec;
        ts->tv_nsec = usec * 1000;
        return 0;
    }
};

std::vector<std::string> g_ran;

void record(void *a, void *)
{
    g_ran.push_back(static_cast<const char *>(a));
}

class EloopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        open_test_log();
        fake_clock::sec = 1000;
        fake_clock::usec = 0;
        fake_clock::boot_fails = false;
        fake_clock::asked.clear();
        eloop_set_clock_fn(fake_clock::read);
        timer_loop_init();
        g_ran.clear();
    }
    void TearDown() override { eloop_set_clock_fn(nullptr); }
    static void advance(int64_t us)
    {
        fake_clock::usec += us;
        fake_clock::sec += fake_clock::usec / 1000000;
        fake_clock::usec %= 1000000;
    }
};

TEST_F(EloopTest, RunsInDueOrderAndEqualDueInRegistrationOrder)
{
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    ASSERT_EQ(eloop_register_timeout(2, 0, record, c, nullptr), 0);
    ASSERT_EQ(eloop_register_timeout(1, 0, record, a, nullptr), 0);
    ASSERT_EQ(eloop_register_timeout(1, 0, record, b, nullptr), 0);
    ASSERT_EQ(eloop_register_timeout(0, 1500000, record, d, nullptr), 0);

    reltime wait = eloop_run_due();
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(wait.sec, 1);
    EXPECT_EQ(wait.usec, 0);

    advance(1000000);
    wait = eloop_run_due();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"a", "b"}));
    // 1.5 s normalised: next due half a second later
    EXPECT_EQ(wait.sec, 0);
    EXPECT_EQ(wait.usec, 500000);

    advance(1000000);
    eloop_run_due();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"a", "b", "d", "c"}));
    wait = eloop_run_due();
    EXPECT_EQ(wait.sec, 0);
    EXPECT_EQ(wait.usec, 1000);  // empty list
}

void rearm(void *count, void *)
{
    int *n = static_cast<int *>(count);
    if (++*n < 3) {
        int rc = eloop_register_timeout(0, 500000, rearm, count, nullptr);
        (void)rc;
    }
}

TEST_F(EloopTest, HandlerRegisteringItselfRunsAgainLater)
{
    int count = 0;
    ASSERT_EQ(eloop_register_timeout(0, 0, rearm, &count, nullptr), 0);
    advance(1);
    reltime wait = eloop_run_due();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(wait.sec, 0);
    EXPECT_EQ(wait.usec, 500000);
    advance(499999);
    eloop_run_due();
    EXPECT_EQ(count, 1);
    advance(1);
    eloop_run_due();
    EXPECT_EQ(count, 2);
}

TEST_F(EloopTest, OverflowingDelayIsIgnoredButAccepted)
{
    fake_clock::sec = INT64_MAX - 5;
    char a[] = "a";
    EXPECT_EQ(eloop_register_timeout(10, 0, record, a, nullptr), 0);
    eloop_run_due();
    EXPECT_TRUE(g_ran.empty());
    EXPECT_NE(read_test_log().find("[ELOOP]: Too long timeout (secs=10) to  ever happen - ignore it"),
              std::string::npos);
}

TEST_F(EloopTest, FailedBootClockIsNotAskedAgain)
{
    fake_clock::boot_fails = true;
    reltime t;
    ASSERT_EQ(reltime_get(&t), 0);
    fake_clock::boot_fails = false;
    ASSERT_EQ(reltime_get(&t), 0);
    EXPECT_EQ(fake_clock::asked,
              (std::vector<clockid_t>{CLOCK_BOOTTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC}));
}

TEST(TrackedAlloc, ZeroedAndMagicChecked)
{
    open_test_log();
    auto *p = static_cast<unsigned char *>(tracked_zalloc(100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    uint32_t magic;
    memcpy(&magic, p - 32, sizeof(magic));
    EXPECT_EQ(magic, 0xA84EF1B2u);
    os_free(p);
    // the second release is recognised without touching released memory
    os_free(p);
    std::string log = read_test_log();
    char want[96];
    snprintf(want, sizeof(want), "FREE[%p]: invalid magic 0x67fd487a (already freed)",
             static_cast<void *>(p - 32));
    EXPECT_NE(log.find(want), std::string::npos) << log;

    // a block whose header was overwritten is logged and not released
    auto *q = static_cast<unsigned char *>(tracked_zalloc(8));
    ASSERT_NE(q, nullptr);
    uint32_t bad = 0x12345678, good = 0xA84EF1B2;
    memcpy(q - 32, &bad, sizeof(bad));
    os_free(q);
    snprintf(want, sizeof(want), "FREE[%p]: invalid magic 0x12345678", static_cast<void *>(q - 32));
    log = read_test_log();
    size_t at = log.find(want);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("already freed", at), std::string::npos);
    memcpy(q - 32, &good, sizeof(good));
    os_free(q);  // still live, so the repaired header releases it
    os_free(nullptr);
}

}  // namespace
