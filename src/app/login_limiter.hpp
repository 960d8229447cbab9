#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarvel {

// Slows down password guessing per client address. Failures less than
// kWindow apart form one run however long it lasts; the kBlockAfter-th
// failure of a run, and each further one, blocks the key for kBlockFor from
// that failure. A run ends only after a gap of more than kWindow or a
// reset (successful login).
//
// Thread-safe: every operation holds one internal mutex for its whole body
// and calls nothing else while holding it (apart from the clock). The clock
// must not call back into the limiter.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  static constexpr std::chrono::minutes kWindow{15};
  static constexpr int kBlockAfter = 8;
  static constexpr std::chrono::minutes kBlockFor{15};
  static constexpr std::size_t kPruneAbove = 4096;

  struct Block {
    bool blocked = false;
    Clock::duration remaining{};  // zero when not blocked
  };

  // `now` lets tests move time; the default reads the steady clock.
  explicit LoginLimiter(NowFn now = &Clock::now);

  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  [[nodiscard]] Block blocked(std::string_view key) const;
  void fail(std::string_view key);
  void reset(std::string_view key);

  // Number of keys currently tracked.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Attempt {
    int count = 0;
    Clock::time_point last{};
    std::optional<Clock::time_point> until;  // unset: never blocked
  };

  void prune_locked(Clock::time_point now);

  NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Attempt> attempts_;
};

// The "Retry-After" value for a block with `remaining` time left: whole
// seconds, truncated, plus one (899.7 s -> 900, 0.2 s -> 1).
[[nodiscard]] std::int64_t retry_after_seconds(
    LoginLimiter::Clock::duration remaining);

}  // namespace quarvel
