// A fixed group of helper threads that run the items of one task together with the calling
// thread, for work whose items are independent (model inferences of different texts). Items are
// handed out one at a time in index order, so a slow item never holds back the others; which
// thread runs which item is not fixed, so a task writes each item's result into its own slot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspan {

// Logical processors this process may run on: its CPU affinity mask (taskset, a container's
// cpuset), which std::thread::hardware_concurrency ignores; that count when the mask cannot be
// read, 0 when neither is known.
unsigned usable_processors();

class WorkerGroup {
 public:
  // Starts `helpers` threads (0: every task runs on the calling thread alone).
  explicit WorkerGroup(unsigned helpers);
  // Stops and joins the helpers; must not be called while a task runs.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Calls task(i) once for every i in [0, count) and returns when all calls have returned. The
  // task must not throw (a throw ends the process): catch inside it and record the failure in the
  // item's slot. One task at a time: run is not re-entrant and is called from one thread.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void help();
  // Runs items of the current task until none is left; caller holds no lock.
  void drain();

  std::mutex lock_;
  std::condition_variable wake_;      // helpers wait here for a task or for the stop
  std::condition_variable finished_;  // the caller waits here for the helpers to leave a task
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;           // the next item to hand out, under lock_
  std::size_t generation_ = 0;     // one per task, so a helper joins each task once
  unsigned busy_ = 0;              // helpers inside the current task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace larkspan
