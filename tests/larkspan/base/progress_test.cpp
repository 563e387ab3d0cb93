/*
 * Checks how progress travels from a job to a callback, directly or through a mailbox that holds
 * the latest update. Fractions are clamped to the range 0 to 1, and one lower than the last is
 * raised to it while its message still goes through. A mapped callback squeezes the fractions of a
 * subtask into part of its parent's range.
 */
#include "larkspan/base/progress.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

struct Recorder {
  std::vector<std::pair<std::string, double>> calls;
  // The callback holds a pointer to this recorder, which must outlive it and stay in place. The
  // message is copied because the view need not stay valid after the call.
  ProgressCallback callback() {
    return [this](std::string_view message, double fraction) { calls.emplace_back(std::string(message), fraction); };
  }
};

TEST(MonotonicProgress, NeverMovesBackwardAndClamps) {
  Recorder recorder;
  MonotonicProgress progress(recorder.callback());
  progress.report("a", -2);
  progress.report("b", 0.5);
  progress.report("c", 0.3);
  progress.report("d", 1.7);
  ASSERT_EQ(recorder.calls.size(), 4u);
  EXPECT_DOUBLE_EQ(recorder.calls[0].second, 0.0);
  EXPECT_DOUBLE_EQ(recorder.calls[1].second, 0.5);
  EXPECT_DOUBLE_EQ(recorder.calls[2].second, 0.5);
  EXPECT_EQ(recorder.calls[2].first, "c");
  EXPECT_DOUBLE_EQ(recorder.calls[3].second, 1.0);
  EXPECT_DOUBLE_EQ(progress.fraction(), 1.0);
}

TEST(MonotonicProgress, MappedCallbacksScaleIntoTheirRange) {
  Recorder recorder;
  MonotonicProgress progress(recorder.callback());
  ProgressCallback sub = progress.mapped_callback(0.2, 0.4, "文件 ");
  // Halfway through 0.2 to 0.4 is 0.2 + 0.5 * 0.2 = 0.3. The later 2.0 is clamped to 1 first and
  // so lands on 0.4.
  sub("x", 0.5);
  EXPECT_DOUBLE_EQ(recorder.calls.back().second, 0.3);
  EXPECT_EQ(recorder.calls.back().first, "文件 x");
  sub("y", 2.0);
  EXPECT_DOUBLE_EQ(recorder.calls.back().second, 0.4);

  // A new object is needed because the first already stands at 0.4 and would raise lower values to
  // that. With its bounds reversed the range shrinks to one point, so both ends report 0.2.
  MonotonicProgress fresh(recorder.callback());
  ProgressCallback reversed = fresh.mapped_callback(0.4, 0.2);
  reversed("r", 0.0);
  EXPECT_DOUBLE_EQ(recorder.calls.back().second, 0.2);
  reversed("r", 1.0);
  EXPECT_DOUBLE_EQ(recorder.calls.back().second, 0.2);
}

TEST(MonotonicProgress, BrokenCallbackNeverStopsTheJobButInterruptionsPass) {
  int calls = 0;
  MonotonicProgress progress([&calls](std::string_view, double) {
    ++calls;
    throw std::runtime_error("display gone");
  });
  EXPECT_NO_THROW(progress.report("a", 0.1));
  EXPECT_NO_THROW(progress.report("b", 0.2));
  // The callback is called again after its first failure; one throw does not switch it off.
  EXPECT_EQ(calls, 2);

  MonotonicProgress interrupted([](std::string_view, double) { throw OperationInterrupted(); });
  EXPECT_THROW(interrupted.report("a", 0.1), OperationInterrupted);
}

TEST(LatestProgress, KeepsOnlyTheNewestUpdate) {
  LatestProgress mailbox;
  EXPECT_FALSE(mailbox.take());
  mailbox.publish("first", 0.1);
  mailbox.callback()("second", 3.0);
  const auto taken = mailbox.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message, "second");
  EXPECT_DOUBLE_EQ(taken->fraction, 1.0);
  // Taking an update marks it as read, so a second take finds nothing, but snapshot still returns
  // it until clear.
  EXPECT_FALSE(mailbox.take());
  ASSERT_TRUE(mailbox.snapshot());
  EXPECT_EQ(mailbox.snapshot()->message, "second");
  mailbox.clear();
  EXPECT_FALSE(mailbox.snapshot());
}

}  // namespace
}  // namespace larkspan
