#include "platform/clock.h"
#include "platform/tests/support/signals.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(Clock, MonotonicCountsIn100ns) {
    uint64_t a = tw::monotonic_now();
    usleep(50 * 1000);
    uint64_t b = tw::monotonic_now();
    EXPECT_GE(b - a, 500000u);    // at least the 50 ms slept
    EXPECT_LT(b - a, 100000000u); // and not ten seconds
    EXPECT_LE(b, tw::monotonic_now());
}

// Also started as a program of its own by the next test, so that a fresh
// process computes the value.
TEST(Clock, BootTimeIsPrinted) {
    ASSERT_NE(0u, tw::boot_time());
    printf("boot_time=%llu\n", static_cast<unsigned long long>(tw::boot_time()));
}

TEST(Clock, BootTimeIsStableAndSharedByProcesses) {
    uint64_t value = tw::boot_time();
    ASSERT_NE(0u, value);
    EXPECT_LE(value, static_cast<uint64_t>(INT64_MAX));
    EXPECT_EQ(value, tw::boot_time());

    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl("/proc/self/exe", "clock_test", "--gtest_filter=Clock.BootTimeIsPrinted", nullptr);
        _exit(127);
    }
    close(p[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(std::string::npos, output.find("boot_time=" + std::to_string(value) + "\n"))
        << output;
}

// The deadline helpers and poll_until, as the waits built on them count on:
// a condition already true costs no pause, one that turns true is seen on
// the next look, and one that never does is asked once more when the
// deadline has come, then given up.
TEST(Clock, PollUntilLooksUntilTheDeadline) {
    EXPECT_EQ(tw::kNoDeadline, tw::deadline_after_ms(-1));
    EXPECT_EQ(INT32_MAX, tw::ms_until(tw::kNoDeadline));
    EXPECT_EQ(0, tw::ms_until(tw::monotonic_now()));
    const int left = tw::ms_until(tw::deadline_after_ms(1000));
    EXPECT_GT(left, 900);
    EXPECT_LE(left, 1000);

    struct Case {
        const char *what;
        int timeout_ms;
        int true_from_ask; // 0: never
        bool expected;
        int min_asks, max_asks;
        int min_ms;
    };
    const Case cases[] = {
        {"true at once", 5000, 1, true, 1, 1, 0},
        {"true on the third look", 5000, 3, true, 3, 3, 50},
        {"never true", 150, 0, false, 2, 8, 150},
        {"a deadline already passed", 0, 0, false, 1, 1, 0},
        {"true at the deadline's look", 0, 1, true, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int asks = 0;
        uint64_t last_ask = 0;
        const uint64_t start = tw::monotonic_now();
        const uint64_t deadline = tw::deadline_after_ms(c.timeout_ms);
        const bool result = tw::poll_until(deadline, 30, [&] {
            last_ask = tw::monotonic_now();
            ++asks;
            return c.true_from_ask != 0 && asks >= c.true_from_ask;
        });
        EXPECT_EQ(c.expected, result);
        EXPECT_GE(asks, c.min_asks);
        EXPECT_LE(asks, c.max_asks);
        EXPECT_GE(static_cast<int>((tw::monotonic_now() - start) / 10000), c.min_ms);
        if (!result) {
            EXPECT_GE(last_ask, deadline); // the last look came at the deadline
        }
    }
}

// Tests of time-outs advance the clock instead of sleeping: what a deadline
// or poll_until of the process measures moves with the advance at once,
// while the real time spent stays short, and the clock never goes back.
TEST(Clock, AnAdvanceMovesEveryDeadlineOfTheProcess) {
    const auto real_start = std::chrono::steady_clock::now();
    const uint64_t before = tw::monotonic_now();
    const uint64_t deadline = tw::deadline_after_ms(60000);
    EXPECT_GT(tw::ms_until(deadline), 59000);
    tw::test_clock_advance_ms(0);
    tw::test_clock_advance_ms(-5000);
    EXPECT_GE(tw::monotonic_now(), before) << "no advance goes back";
    EXPECT_GT(tw::ms_until(deadline), 59000) << "0 and less change nothing";
    tw::test_clock_advance_ms(60000);
    EXPECT_EQ(0, tw::ms_until(deadline));
    EXPECT_GE(tw::monotonic_now() - before, 600000000u);
    EXPECT_GE(tw::monotonic_ms() - before / 10000, 60000u);

    // A wait of a minute whose condition never comes, while each look
    // advances the clock by 20 s: given up after the minute of the clock.
    int asks = 0;
    EXPECT_FALSE(tw::poll_until(tw::deadline_after_ms(60000), 10, [&] {
        ++asks;
        tw::test_clock_advance_ms(20000);
        return false;
    }));
    EXPECT_EQ(3, asks);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
}

// A pause is not cut short by signals: the waits built on it would
// otherwise look again too early, and retries come too fast.
TEST(Clock, SleepGoesOnAfterSignals) {
    tw::test::InterruptingSignal signal;
    ASSERT_EQ(0, signal.rc);
    std::atomic<bool> started{false};
    uint64_t took = 0;
    std::thread sleeper([&] {
        started = true;
        const uint64_t start = tw::monotonic_now();
        tw::sleep_ms(400);
        took = tw::monotonic_now() - start;
    });
    EXPECT_EQ(5, tw::test::interrupt_five_times(sleeper, started));
    sleeper.join();
    EXPECT_GE(took, 3900000u); // 390 ms
}

} // namespace
