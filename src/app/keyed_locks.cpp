/*
 * lock() waits until none of the requested keys is held, then records them all under one hold of
 * the mutex; the returned Guard's destructor calls release(), which drops them and wakes every
 * waiter to check again.
 */
#include "app/keyed_locks.hpp"

#include <algorithm>

namespace quarvel {

KeyedLocks::Guard KeyedLocks::lock(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::unique_lock lk(mu_);
  freed_.wait(lk, [&] {
    return std::none_of(keys.begin(), keys.end(),
                        [&](const std::string& k) { return held_.count(k) > 0; });
  });
  held_.insert(keys.begin(), keys.end());
  return Guard(*this, std::move(keys));
}

void KeyedLocks::release(const std::vector<std::string>& keys) {
  {
    std::lock_guard lk(mu_);
    for (const auto& k : keys) held_.erase(k);
  }
  // notify_all rather than notify_one, because each waiter wants a different key set.
  freed_.notify_all();
}

}  // namespace quarvel
