/*
 * Carries progress from a job to a display. MonotonicProgress clamps each fraction and never lets
 * it fall, and its mapped callbacks feed sub-steps back into the same report(). LatestProgress
 * holds the newest update under a mutex for another thread to collect.
 */
#include "larkspan/base/progress.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "larkspan/base/diagnostics.hpp"

namespace larkspan {

double clamp_fraction(double fraction) noexcept {
  // NaN fails every comparison, so std::clamp would hand it back unchanged.
  if (std::isnan(fraction)) return 0.0;
  return std::clamp(fraction, 0.0, 1.0);
}

MonotonicProgress::MonotonicProgress(ProgressCallback callback) : callback_(std::move(callback)) {}

void MonotonicProgress::report(std::string_view message, double fraction) {
  // Stored before the callback runs, so progress advances even when there is no callback or it
  // throws.
  fraction_ = std::max(fraction_, clamp_fraction(fraction));
  if (!callback_) return;
  try {
    callback_(message, fraction_);
  } catch (...) {
    if (!is_recoverable_runtime_failure(std::current_exception())) throw;
  }
}

ProgressCallback MonotonicProgress::mapped_callback(double start, double end, std::string prefix) {
  // For 0.2..0.6 a sub-step fraction of 0.5 reports 0.4; for the reversed 0.8..0.3, low is 0.3 and
  // span 0.
  const double low = std::min(start, end);
  const double span = std::max(0.0, end - low);
  return [this, low, span, prefix = std::move(prefix)](std::string_view message, double fraction) {
    report(prefix + std::string(message), low + span * clamp_fraction(fraction));
  };
}

void LatestProgress::publish(std::string_view message, double fraction) {
  ProgressUpdate update{std::string(message), clamp_fraction(fraction)};
  std::lock_guard lock(mutex_);
  latest_ = update;
  last_ = std::move(update);
}

std::optional<ProgressUpdate> LatestProgress::take() {
  std::lock_guard lock(mutex_);
  // Moving from an optional would leave it engaged; the exchange really empties the slot, and
  // last_ stays for snapshot().
  return std::exchange(latest_, std::nullopt);
}

std::optional<ProgressUpdate> LatestProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void LatestProgress::clear() {
  std::lock_guard lock(mutex_);
  latest_.reset();
  last_.reset();
}

ProgressCallback LatestProgress::callback() {
  return [this](std::string_view message, double fraction) { publish(message, fraction); };
}

}  // namespace larkspan
