// The local API's cloud queue on a real event base and its real worker:
// turns in queueing order, steps on the loop's thread, one exchange at a
// time on another; the bound on waiting requests; a queue freed while an
// exchange runs; delayed jobs; the inline run without a queue.
#include "ctrl/api_queue.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the jobs of one test saw, in the order they saw it.
struct journal {
    std::mutex mu;
    std::vector<std::string> events;  // "s<id>" a step, "x<id>" an exchange
    std::thread::id loop_thread;
    bool step_off_loop = false, exchange_on_loop = false;
    std::atomic<int> in_exchange{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ended{0}, destroyed{0};

    void add(std::string e)
    {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
};

// A job of exchanges exchanges (each sleeping a little), then its end.
struct test_job final : api_job {
    journal *j;
    int id;
    int exchanges;
    std::atomic<bool> *hold = nullptr;  // an exchange waits while it is true

    test_job(journal *jr, int i, int n) : j(jr), id(i), exchanges(n) {}
    ~test_job() override { ++j->destroyed; }

    bool step(ctrl_context *) override
    {
        if (std::this_thread::get_id() != j->loop_thread) j->step_off_loop = true;
        j->add("s" + std::to_string(id));
        if (exchanges-- > 0) return true;
        req = nullptr;  // the marker is no request: nothing to answer
        ++j->ended;
        return false;
    }
    void exchange() override
    {
        if (std::this_thread::get_id() == j->loop_thread) j->exchange_on_loop = true;
        if (j->in_exchange.fetch_add(1) != 0) j->overlapped = true;
        j->add("x" + std::to_string(id));
        while (hold && hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        j->in_exchange.fetch_sub(1);
    }
};

// A stand-in for a request: the queue compares it, nothing more.
evhttp_request *marker(int i) { return reinterpret_cast<evhttp_request *>(static_cast<uintptr_t>(0x1000 + i)); }

class ApiQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        jr.loop_thread = std::this_thread::get_id();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        ctx = std::make_unique<ctrl_context>();
        ctx->api_jobs = api_queue_new(base, ctx.get(), 2, nullptr, nullptr);
        ASSERT_NE(ctx->api_jobs, nullptr);
    }
    void TearDown() override
    {
        api_queue_free(ctx->api_jobs);
        event_base_free(base);
    }
    // Runs the loop until pred holds; false when 20 s pass first.
    template <typename Pred>
    bool loop_until(Pred pred)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            timeval tick{0, 10000};
            event_base_loopexit(base, &tick);
            event_base_dispatch(base);
        }
        return true;
    }
    std::unique_ptr<test_job> job(int id, int exchanges, evhttp_request *req = nullptr)
    {
        auto j = std::make_unique<test_job>(&jr, id, exchanges);
        j->req = req;
        return j;
    }

    journal jr;
    event_base *base = nullptr;
    std::unique_ptr<ctrl_context> ctx;
};

TEST_F(ApiQueueTest, TurnsFollowTheQueueingOrderAndExchangesNeverOverlap)
{
    // job 0 has no exchange: it ends inside its push
    ASSERT_TRUE(api_queue_push(ctx.get(), job(0, 0)));
    EXPECT_EQ(jr.ended, 1);
    const int exchanges[] = {2, 1, 0, 3};
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(api_queue_push(ctx.get(), job(i, exchanges[i - 1])));
    EXPECT_EQ(api_queue_length(ctx->api_jobs), 4u);
    ASSERT_TRUE(loop_until([&] { return jr.ended == 5; }));
    std::vector<std::string> want = {"s0", "s1", "x1", "s1", "x1", "s1", "s2", "x2", "s2",
                                     "s3", "s4", "x4", "s4", "x4", "s4", "x4", "s4"};
    EXPECT_EQ(jr.events, want);
    EXPECT_FALSE(jr.overlapped);
    EXPECT_FALSE(jr.step_off_loop);
    EXPECT_FALSE(jr.exchange_on_loop);
    EXPECT_EQ(api_queue_length(ctx->api_jobs), 0u);
    EXPECT_EQ(jr.destroyed, 5);
}

TEST_F(ApiQueueTest, WaitingRequestsAreBoundedJobsWithoutOneAreNot)
{
    std::atomic<bool> hold{true};
    auto first = job(1, 1, marker(1));
    first->hold = &hold;
    ASSERT_TRUE(api_queue_push(ctx.get(), std::move(first)));
    ASSERT_TRUE(api_queue_push(ctx.get(), job(2, 1, marker(2))));
    EXPECT_TRUE(api_queue_holds(ctx->api_jobs, marker(1)));
    EXPECT_TRUE(api_queue_holds(ctx->api_jobs, marker(2)));
    // the bound is 2: a third request is refused and dropped, a job
    // without a request (the automatic login) is queued
    EXPECT_FALSE(api_queue_push(ctx.get(), job(3, 1, marker(3))));
    EXPECT_EQ(jr.destroyed, 1);
    EXPECT_FALSE(api_queue_holds(ctx->api_jobs, marker(3)));
    ASSERT_TRUE(api_queue_push(ctx.get(), job(4, 0)));
    hold = false;
    ASSERT_TRUE(loop_until([&] { return jr.ended == 3; }));
    EXPECT_FALSE(api_queue_holds(ctx->api_jobs, marker(1)));
    // room again
    ASSERT_TRUE(api_queue_push(ctx.get(), job(5, 0, marker(5))));
}

TEST_F(ApiQueueTest, DelayedJobsRunLaterOrGoWithTheQueue)
{
    api_queue_push_later(ctx.get(), job(1, 1), 50);
    api_queue_push_later(ctx.get(), job(2, 0), 60000);
    EXPECT_EQ(api_queue_length(ctx->api_jobs), 0u);
    ASSERT_TRUE(loop_until([&] { return jr.ended == 1; }));
    EXPECT_EQ(jr.destroyed, 1);
    api_queue_free(ctx->api_jobs);
    ctx->api_jobs = nullptr;
    EXPECT_EQ(jr.destroyed, 2);  // the one still waiting went with the queue
}

TEST_F(ApiQueueTest, AQueueFreedDuringAnExchangeLeavesTheJobToTheWorker)
{
    std::atomic<bool> hold{true};
    auto j = job(1, 1);
    j->hold = &hold;
    ASSERT_TRUE(api_queue_push(ctx.get(), std::move(j)));
    ASSERT_TRUE(api_queue_push(ctx.get(), job(2, 1)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (jr.in_exchange == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(jr.in_exchange, 1);
    api_queue_free(ctx->api_jobs);
    ctx->api_jobs = nullptr;
    EXPECT_EQ(jr.destroyed, 1);  // the waiting one; the running one is the worker's
    hold = false;
    while (jr.destroyed < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(jr.destroyed, 2);
    EXPECT_EQ(jr.ended, 0);  // no step ran after the exchange
}

TEST(ApiQueueInline, WithoutAQueueAJobRunsToItsEndOnTheCaller)
{
    journal jr;
    jr.loop_thread = std::this_thread::get_id();
    ctrl_context ctx{};
    ASSERT_TRUE(api_queue_push(&ctx, std::make_unique<test_job>(&jr, 7, 2)));
    EXPECT_EQ(jr.events, (std::vector<std::string>{"s7", "x7", "s7", "x7", "s7"}));
    EXPECT_EQ(jr.ended, 1);
    EXPECT_EQ(jr.destroyed, 1);
}

}  // namespace
