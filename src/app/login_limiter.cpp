/*
 * Keeps one Attempt per key in a map guarded by a single mutex. fail() extends or restarts a run
 * and sets the block end, and blocked() compares that end with the injected clock. reset() forgets
 * the key, and fail() prunes old entries once the table grows past kPruneAbove.
 */
#include "app/login_limiter.hpp"

#include <utility>

namespace quarvel {

LoginLimiter::LoginLimiter(NowFn now) : now_(std::move(now)) {}

LoginLimiter::Block LoginLimiter::blocked(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(std::string(key));
  if (it == attempts_.end() || !it->second.until) return {};
  const auto now = now_();
  // The block end itself is no longer blocked: at now == until the result is not blocked with zero
  // remaining.
  if (!(now < *it->second.until)) return {};
  return {true, *it->second.until - now};
}

void LoginLimiter::fail(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto [it, inserted] = attempts_.try_emplace(std::string(key));
  Attempt& a = it->second;
  // A gap of exactly kWindow keeps the run going; only a longer gap starts over, and resetting the
  // whole Attempt also clears any old block end.
  if (!inserted && now - a.last > kWindow) a = Attempt{};
  a.count += 1;
  a.last = now;
  // Every failure from the kBlockAfter-th on moves the block end to now + kBlockFor, not just the
  // first.
  if (a.count >= kBlockAfter) a.until = now + kBlockFor;
  if (attempts_.size() > kPruneAbove) prune_locked(now);
}

void LoginLimiter::reset(std::string_view key) {
  std::lock_guard lock(mu_);
  attempts_.erase(std::string(key));
}

std::size_t LoginLimiter::size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

// Only entries that could neither block nor continue a run go: the table may
// stay above the threshold when every entry is recent.
void LoginLimiter::prune_locked(Clock::time_point now) {
  std::erase_if(attempts_, [now](const auto& entry) {
    const Attempt& a = entry.second;
    const bool stale = now - a.last > kWindow;
    const bool block_over = !a.until || *a.until < now;
    return stale && block_over;
  });
}

std::int64_t retry_after_seconds(LoginLimiter::Clock::duration remaining) {
  // Adding one after truncation keeps any positive remainder at one second or more.
  return std::chrono::duration_cast<std::chrono::seconds>(remaining).count() +
         1;
}

}  // namespace quarvel
