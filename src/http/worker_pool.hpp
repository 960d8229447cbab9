#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quarvel::http {

// Runs handlers off the I/O threads. It grows a thread whenever a task
// arrives and no thread is free (up to `max_threads`), so a handler that
// waits seconds on a child process never delays another request; threads
// idle longer than `idle_exit` end, down to `keep`.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 1024, std::size_t keep = 2,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();  // runs the queued tasks, then waits for every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::size_t keep_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quarvel::http
