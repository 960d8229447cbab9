/*
 * Grows and shrinks a thread pool around one queue guarded by mu_. post queues a task and starts a
 * detached thread when queued tasks outnumber idle ones; work runs tasks first in, first out.
 * threads_ is raised before the thread starts, so concurrent posts never overshoot max_threads_,
 * and the destructor waits on gone_ until it is 0.
 */
#include "http/worker_pool.hpp"

#include <thread>

#include "base/log.hpp"

namespace quarvel::http {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t keep,
                       std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), keep_(keep), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  // Workers keep taking tasks after stopping_ and leave only on an empty queue, so queued tasks
  // still run before this returns.
  gone_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Compare with the queue, not with "any idle thread": a woken thread is
  // still counted idle until it takes its task.
  if (tasks_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      log_line(std::string("worker pool: cannot start a thread: ") + e.what());
    }
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_exit_,
                                 [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      // Only a timeout ends a thread, and only while more than keep_ remain; a wake for a task or
      // for stopping carries on.
      if (!woke && threads_ > keep_) {
        --threads_;
        if (threads_ == 0) gone_.notify_all();
        return;
      }
    }
    if (tasks_.empty()) break;  // stopping with nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // The task is destroyed before relocking, so its captures are released without holding mu_.
    task = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) gone_.notify_all();
}

}  // namespace quarvel::http
