#include "app/login_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = LoginLimiter::Clock;

// A clock the test moves by hand; starts far from the clock's epoch so a
// "zero" time inside the limiter can never look recent.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + 24h;
  LoginLimiter::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(LoginLimiter, CountsFailuresWithinTheWindowFromTheLastOne) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> gaps;  // before failures 2..8
    bool blocked_after_eighth;
  };
  const Case cases[] = {
      {"no gaps", {0s, 0s, 0s, 0s, 0s, 0s, 0s}, true},
      {"14-minute gaps",
       {14min, 14min, 14min, 14min, 14min, 14min, 14min},
       true},
      {"exactly 15 minutes still counts",
       {15min, 15min, 15min, 15min, 15min, 15min, 15min},
       true},
      {"16-minute gap before the 8th restarts",
       {1min, 1min, 1min, 1min, 1min, 1min, 16min},
       false},
      {"15 minutes and a tick restarts",
       {0s, 0s, 0s, 0s, 0s, 0s, 15min + 1ns},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LoginLimiter limiter(clock.fn());
    limiter.fail("10.0.0.1");
    for (auto gap : c.gaps) {
      EXPECT_FALSE(limiter.blocked("10.0.0.1").blocked);
      clock.now += gap;
      limiter.fail("10.0.0.1");
    }
    const auto block = limiter.blocked("10.0.0.1");
    EXPECT_EQ(block.blocked, c.blocked_after_eighth);
    EXPECT_EQ(block.remaining, c.blocked_after_eighth ? Clock::duration(15min)
                                                      : Clock::duration(0));
  }
}

TEST(LoginLimiter, RestartedRunCountsFromOne) {
  ManualClock clock;
  LoginLimiter limiter(clock.fn());
  for (int i = 0; i < 7; ++i) limiter.fail("a");
  clock.now += 16min;
  limiter.fail("a");  // first of a new run
  for (int i = 2; i <= 7; ++i) {
    limiter.fail("a");
    ASSERT_FALSE(limiter.blocked("a").blocked) << "failure " << i;
  }
  limiter.fail("a");
  EXPECT_TRUE(limiter.blocked("a").blocked);
}

TEST(LoginLimiter, EachFurtherFailureMovesTheBlockEnd) {
  ManualClock clock;
  LoginLimiter limiter(clock.fn());
  for (int i = 0; i < 8; ++i) limiter.fail("a");
  clock.now += 5min;
  EXPECT_EQ(limiter.blocked("a").remaining, Clock::duration(10min));
  limiter.fail("a");
  EXPECT_EQ(limiter.blocked("a").remaining, Clock::duration(15min));
  clock.now += 14min;
  EXPECT_TRUE(limiter.blocked("a").blocked);
  clock.now += 1min;
  EXPECT_FALSE(limiter.blocked("a").blocked);
}

TEST(LoginLimiter, BlockEndsFifteenMinutesAfterTheBlockingFailure) {
  ManualClock clock;
  LoginLimiter limiter(clock.fn());
  for (int i = 0; i < 8; ++i) limiter.fail("a");
  const auto start = clock.now;

  clock.now = start + 15min - 1ns;
  auto block = limiter.blocked("a");
  EXPECT_TRUE(block.blocked);
  EXPECT_EQ(block.remaining, Clock::duration(1ns));

  clock.now = start + 15min;
  block = limiter.blocked("a");
  EXPECT_FALSE(block.blocked);
  EXPECT_EQ(block.remaining, Clock::duration(0));

  // The block has ended, but a failure exactly 15 minutes after the last
  // one still continues the run, so it blocks again at once.
  limiter.fail("a");
  EXPECT_TRUE(limiter.blocked("a").blocked);

  // After a longer gap the run starts over.
  clock.now += 15min + 1s;
  limiter.fail("a");
  EXPECT_FALSE(limiter.blocked("a").blocked);
}

TEST(LoginLimiter, ResetForgetsTheKeyOnly) {
  ManualClock clock;
  LoginLimiter limiter(clock.fn());
  for (int i = 0; i < 8; ++i) limiter.fail("a");
  for (int i = 0; i < 7; ++i) limiter.fail("b");
  ASSERT_TRUE(limiter.blocked("a").blocked);

  limiter.reset("a");
  limiter.reset("unknown");
  EXPECT_FALSE(limiter.blocked("a").blocked);
  EXPECT_EQ(limiter.size(), 1u);

  // "a" counts from one again; "b" kept its seven.
  limiter.fail("a");
  EXPECT_FALSE(limiter.blocked("a").blocked);
  limiter.fail("b");
  EXPECT_TRUE(limiter.blocked("b").blocked);
}

TEST(LoginLimiter, PruneDropsOnlyStaleEntriesOnceAboveThreshold) {
  ManualClock clock;
  const auto start = clock.now;
  LoginLimiter limiter(clock.fn());
  for (std::size_t i = 0; i + 1 < LoginLimiter::kPruneAbove; ++i)
    limiter.fail("stale-" + std::to_string(i));
  clock.now = start + 1min;
  limiter.fail("edge");
  ASSERT_EQ(limiter.size(), LoginLimiter::kPruneAbove);

  // Above the threshold but nothing old enough: the table stays large.
  clock.now = start + 2min;
  for (int i = 0; i < 8; ++i) limiter.fail("blocked");
  EXPECT_EQ(limiter.size(), LoginLimiter::kPruneAbove + 1);

  // 16 minutes on: the "stale-" entries are more than 15 minutes old; "edge"
  // is exactly 15 minutes old and stays, as does the blocked one.
  clock.now = start + 16min;
  limiter.fail("trigger");
  EXPECT_EQ(limiter.size(), 3u);
  const auto block = limiter.blocked("blocked");
  EXPECT_TRUE(block.blocked);
  EXPECT_EQ(block.remaining, Clock::duration(1min));

  // Below the threshold nothing is pruned, however old.
  clock.now = start + 24h;
  limiter.fail("late");
  EXPECT_EQ(limiter.size(), 4u);
}

TEST(LoginLimiter, ConcurrentFailuresAreAllCounted) {
  LoginLimiter limiter;
  std::vector<std::thread> threads;
  for (int t = 0; t < LoginLimiter::kBlockAfter; ++t)
    threads.emplace_back([&limiter, t] {
      limiter.fail("shared");
      limiter.fail("own-" + std::to_string(t));
      (void)limiter.blocked("shared");
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(limiter.blocked("shared").blocked);
  EXPECT_EQ(limiter.size(), std::size_t(LoginLimiter::kBlockAfter) + 1);
}

TEST(LoginLimiter, RetryAfterIsTruncatedSecondsPlusOne) {
  struct Case {
    Clock::duration remaining;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(899700), 900},
      {200ms, 1},
      {1ns, 1},
      {1s, 2},
      {15min, 901},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.remaining.count()) + "ns");
    EXPECT_EQ(retry_after_seconds(c.remaining), c.seconds);
  }
}

}  // namespace
}  // namespace quarvel
