/*
 * Spreads the items of one task over the calling thread and a set of waiting helpers. run
 * publishes the task under the lock, wakes the helpers and takes items itself; then it waits until
 * no helper is inside the task. Task, counters and stop flag are shared under one mutex, which is
 * released while an item runs.
 */
#include "larkspan/base/worker_group.hpp"

#include <sched.h>

namespace larkspan {

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

WorkerGroup::WorkerGroup(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
}

WorkerGroup::~WorkerGroup() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock so that a helper about to sleep cannot miss the stop.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerGroup::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  {
    const std::lock_guard<std::mutex> guard(lock_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock<std::mutex> guard(lock_);
  // Every item is handed out; wait until the helpers that took one have returned from it.
  finished_.wait(guard, [this] { return busy_ == 0; });
  // The task belongs to the caller and may vanish after run returns, so a helper waking late must
  // find null.
  task_ = nullptr;
}

void WorkerGroup::drain() {
  for (;;) {
    std::size_t item = 0;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (next_ >= count_) return;
      item = next_++;
    }
    (*task_)(item);
  }
}

void WorkerGroup::help() {
  std::size_t seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || (generation_ != seen && task_ != nullptr && next_ < count_); });
    if (stopping_) return;
    seen = generation_;
    ++busy_;
    guard.unlock();
    // drain takes the same mutex, which is not recursive.
    drain();
    guard.lock();
    if (--busy_ == 0) finished_.notify_all();
  }
}

}  // namespace larkspan
