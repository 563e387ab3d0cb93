// The progress convention shared by every long-running job: (message, fraction) pairs, a
// reporter that only moves forward, and a latest-value mailbox between a worker and the window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

using ProgressCallback = std::function<void(std::string_view message, double fraction)>;

struct ProgressUpdate {
  std::string message;
  double fraction;  // already clamped to 0..1
};

// Owned by one job on one thread; not locked.
class MonotonicProgress {
 public:
  explicit MonotonicProgress(ProgressCallback callback = {});

  // Reports max(previous, clamp(fraction)). An ordinary failure of the callback is swallowed
  // so a broken display never stops a job; control-flow interruptions pass through.
  void report(std::string_view message, double fraction);

  // A callback mapping its own 0..1 onto start..end of this reporter (a reversed range
  // collapses to the point `end`), with `prefix` before each message.
  // The returned callback borrows this reporter, which must outlive it.
  ProgressCallback mapped_callback(double start, double end, std::string prefix = "");

  double fraction() const noexcept { return fraction_; }

 private:
  ProgressCallback callback_;
  double fraction_ = 0.0;
};

// Hands the newest update from a worker to the window thread; only the newest survives.
class LatestProgress {
 public:
  void publish(std::string_view message, double fraction);
  // The newest untaken update, emptying the slot.
  std::optional<ProgressUpdate> take();
  // The newest update published since the last clear, unchanged.
  std::optional<ProgressUpdate> snapshot() const;
  void clear();

  // `publish` as a progress callback; the mailbox must outlive it.
  ProgressCallback callback();

 private:
  mutable std::mutex mutex_;
  std::optional<ProgressUpdate> latest_;
  std::optional<ProgressUpdate> last_;
};

// Clamps to 0..1; NaN becomes 0.
double clamp_fraction(double fraction) noexcept;

}  // namespace larkspan
