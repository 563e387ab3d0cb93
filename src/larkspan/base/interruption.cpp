/*
 * Turns SIGINT and SIGTERM into one atomic flag that ordinary code polls. The flag stays set after
 * throw_if_interrupted throws, so each later check throws too until clear_interruption runs.
 */
#include "larkspan/base/interruption.hpp"

#include <csignal>

#include <atomic>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

std::atomic<bool> requested{false};
// A lock-based atomic could deadlock if the signal arrived while the interrupted thread held that
// lock.
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Relaxed order is enough, because the flag publishes no other data.
extern "C" void on_interruption_signal(int) { requested.store(true, std::memory_order_relaxed); }

}  // namespace

void install_interruption_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interruption_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a file read in progress finishes and the next safe point stops the job.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void request_interruption() noexcept { requested.store(true, std::memory_order_relaxed); }
bool interruption_requested() noexcept { return requested.load(std::memory_order_relaxed); }
void clear_interruption() noexcept { requested.store(false, std::memory_order_relaxed); }

void throw_if_interrupted() {
  if (interruption_requested()) throw OperationInterrupted();
}

}  // namespace larkspan
