#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quarvel {

// Mutual exclusion per key ("id:<config id>", "port:<n>"), so work on one
// config or one local port is serialised while everything else runs in
// parallel. Keys live only while held or waited for.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks& owner, std::vector<std::string> keys)
        : owner_(&owner), keys_(std::move(keys)) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), keys_(std::move(o.keys_)) {
      o.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(keys_);
    }

   private:
    KeyedLocks* owner_;
    std::vector<std::string> keys_;
  };

  // Takes every key at once (all or none), so two callers asking for
  // overlapping sets in any order cannot deadlock.
  [[nodiscard]] Guard lock(std::vector<std::string> keys);

 private:
  void release(const std::vector<std::string>& keys);

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

}  // namespace quarvel
