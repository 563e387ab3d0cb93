/*
 * Checks the plain computations around the text networks, with no model loaded: choosing the
 * detector's input size, turning its probability map into ordered boxes, cropping a box, and
 * decoding the recogniser's output. Each input is small enough to work the answer out by hand, so
 * a failure points at the arithmetic and not at a model.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "larkspan/vision/text_detection.hpp"
#include "larkspan/vision/text_recognition.hpp"

namespace larkspan {
namespace {

TEST(TextDetection, InputSizeKeepsTheLongerSideWithinTheLimitInMultiplesOf32) {
  struct Case {
    cv::Size image;
    cv::Size expected;
  };
  // 1190 x 1684 shrinks by 960 / 1684 to about 678 x 960, and 678 goes to the nearest multiple,
  // 672. Smaller images are not scaled up to the limit, though rounding can enlarge them, as 500 x
  // 90 shows; neither side drops below 32.
  const std::vector<Case> cases = {
      {{1190, 1684}, {672, 960}},
      {{512, 512}, {512, 512}},
      {{2000, 500}, {960, 256}},
      {{500, 90}, {512, 96}},
      {{10, 5}, {32, 32}},
  };
  for (const Case& c : cases) {
    const cv::Size size = detection_input_size(c.image);
    EXPECT_EQ(size, c.expected) << c.image;
    EXPECT_LE(std::max(size.width, size.height), DETECTION_MAX_SIDE);
  }
}

TEST(TextDetection, PointsAreOrderedClockwiseFromTheTopLeft) {
  // The box is slightly tilted, so the smallest x belongs to the bottom-left corner and sorting by
  // x alone would pick the wrong start.
  const TextQuad expected = {cv::Point2f(10, 20), cv::Point2f(110, 22), cv::Point2f(109, 52), cv::Point2f(9, 50)};
  std::array<cv::Point2f, 4> shuffled = {expected[2], expected[0], expected[3], expected[1]};
  EXPECT_EQ(order_clockwise(shuffled), expected);
}

TEST(TextDetection, ConfidentRegionsBecomeGrownBoxesInImageCoordinates) {
  cv::Mat probability = cv::Mat::zeros(64, 128, CV_32F);
  probability(cv::Rect(10, 20, 80, 10)).setTo(0.9f);
  // Above the binary threshold but not confident enough on average.
  probability(cv::Rect(10, 45, 80, 10)).setTo(0.45f);
  const std::vector<TextQuad> boxes = text_boxes_from_probability(probability, cv::Size(256, 128));
  ASSERT_EQ(boxes.size(), 1u);
  // The 80 x 10 region grows by 800 x 1.5 / 180 = 6.67 on every side, then doubles. The
  // contour runs through the outer pixels' centres, so the rectangle is 79 x 9 before growing.
  const double grow = 79.0 * 9.0 * DETECTION_UNCLIP_RATIO / (2 * (79.0 + 9.0));
  // The growth is 711 x 1.5 / 176 = 6.06, which puts the corners near (7.9, 27.9) and (190.1,
  // 70.1). The factor 2 is the image size over the map size, 256 / 128.
  EXPECT_NEAR(boxes[0][0].x, (10 - grow) * 2, 1.0);
  EXPECT_NEAR(boxes[0][0].y, (20 - grow) * 2, 1.0);
  EXPECT_NEAR(boxes[0][2].x, (89 + grow) * 2, 1.0);
  EXPECT_NEAR(boxes[0][2].y, (29 + grow) * 2, 1.0);
}

TEST(TextRecognition, TallCropsAreTurnedToReadAlongTheirLength) {
  cv::Mat image(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  const TextQuad wide = {cv::Point2f(10, 10), cv::Point2f(110, 10), cv::Point2f(110, 40), cv::Point2f(10, 40)};
  const TextQuad tall = {cv::Point2f(10, 10), cv::Point2f(40, 10), cv::Point2f(40, 160), cv::Point2f(10, 160)};
  EXPECT_EQ(crop_text_box(image, wide).size(), cv::Size(100, 30));
  // The 30 x 150 box comes back as 150 x 30, with its long side now the width.
  EXPECT_EQ(crop_text_box(image, tall).size(), cv::Size(150, 30));
}

TEST(TextRecognition, GreedyCtcSkipsBlanksAndRepeatsAndAveragesKeptMaxima) {
  const std::vector<std::string> classes = {"", "a", "b", " "};
  // Steps' most probable classes: blank, a, a, blank, a, b, b, space.
  const std::vector<std::vector<float>> steps = {
      {0.9f, 0.05f, 0.03f, 0.02f}, {0.1f, 0.8f, 0.05f, 0.05f}, {0.1f, 0.7f, 0.1f, 0.1f},  {0.6f, 0.2f, 0.1f, 0.1f},
      {0.1f, 0.6f, 0.2f, 0.1f},    {0.0f, 0.0f, 1.0f, 0.0f},   {0.1f, 0.1f, 0.7f, 0.1f}, {0.1f, 0.1f, 0.1f, 0.7f},
  };
  // The decoder gets one flat array, step after step, and no row width, so each step must hold
  // exactly one value for each class.
  std::vector<float> flat;
  for (const auto& step : steps) flat.insert(flat.end(), step.begin(), step.end());
  const RecognisedText decoded = ctc_greedy_decode(flat.data(), steps.size(), classes);
  EXPECT_EQ(decoded.text, "aab ");
  // The blank between them keeps two a's apart, while direct repeats merge. A merged run counts
  // with its first maximum, 0.8 and not 0.7 for the first a, so the mean is 3.1 / 4 = 0.775.
  EXPECT_NEAR(decoded.score, (0.8 + 0.6 + 1.0 + 0.7) / 4, 1e-6);

  const std::vector<float> only_blanks = {1.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.1f, 0.0f, 0.0f};
  const RecognisedText empty = ctc_greedy_decode(only_blanks.data(), 2, classes);
  EXPECT_EQ(empty.text, "");
  // With nothing kept there is no maximum to average, and the score must be 0 instead of the
  // result of dividing by zero.
  EXPECT_EQ(empty.score, 0.0);
}

}  // namespace
}  // namespace larkspan
