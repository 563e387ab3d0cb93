#include "larkspan/dicom/dicom_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

// Little-endian bytes of 16-bit samples, as decoded pixel data holds them.
std::vector<unsigned char> bytes_of(const std::vector<std::int16_t>& samples) {
  std::vector<unsigned char> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(DicomFrameViews, ViewEachFrameOfTheStoredSamplesOrRefuseOtherShapes) {
  std::vector<unsigned char> bytes = bytes_of({-5, 0, 7, 9, 100, 200, 300, 400});
  const DicomSampleLayout two_frames{2, 2, 1, 16, true, 2};
  std::vector<cv::Mat> frames = dicom_frame_views(bytes.data(), bytes.size(), two_frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type(), CV_16SC1);
  EXPECT_EQ(frames[0].at<std::int16_t>(0, 0), -5);
  EXPECT_EQ(frames[1].at<std::int16_t>(1, 1), 400);
  frames[1].at<std::int16_t>(0, 0) = 1;  // a view: painting it paints the pixel data
  EXPECT_EQ(bytes[8], 1);

  struct Case {
    DicomSampleLayout layout;
    std::string message;
  };
  const std::vector<Case> refused = {
      {{2, 2, 1, 1, false, 1}, "unsupported DICOM pixel shape: (1, 2, 2, 1) at 1 bits"},
      {{2, 2, 2, 8, false, 1}, "unsupported DICOM pixel shape: (1, 2, 2, 2) at 8 bits"},
      {{2, 2, 1, 12, false, 1}, "unsupported DICOM pixel shape: (1, 2, 2, 1) at 12 bits"},
      {{0, 2, 1, 8, false, 1}, "unsupported DICOM pixel shape: (1, 0, 2, 1) at 8 bits"},
  };
  for (const Case& c : refused) {
    try {
      dicom_frame_views(bytes.data(), bytes.size(), c.layout);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_THROW(dicom_frame_views(bytes.data(), bytes.size(), DicomSampleLayout{2, 2, 1, 16, true, 3}),
               ParserSafetyError);
}

TEST(DicomFrameViews, UnsignedThirtyTwoBitSamplesAreViewedWhileTheyFitASignedOne) {
  // Dose grids store unsigned 32-bit samples; OpenCV holds them as signed ones.
  std::vector<std::uint32_t> samples = {0, 5, 0x7fffffffU, 12};
  std::vector<unsigned char> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  const DicomSampleLayout dose{2, 2, 1, 32, false, 1};
  std::vector<cv::Mat> frames = dicom_frame_views(bytes.data(), bytes.size(), dose);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at<std::int32_t>(1, 0), 0x7fffffff);
  fill_dicom_frame_boxes(frames[0], {{0, 1, 2, 2}});
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  EXPECT_EQ(samples, (std::vector<std::uint32_t>{0, 5, 0, 0}));

  samples[3] = 0x80000000U;  // would read as negative: refused rather than misread
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  EXPECT_THROW(dicom_frame_views(bytes.data(), bytes.size(), dose), ParserSafetyError);
}

TEST(DicomFrames, OneBitFramesAreUnpackedPaintedAndPackedBackAcrossByteBoundaries) {
  // Two 3 x 3 frames, 18 bits, first sample in the lowest bit; frame 2 starts inside byte 1.
  // Frame 1: all set; frame 2: only its first and last samples set.
  std::vector<unsigned char> bytes = {0xff, 0x03, 0x02, 0xe0};  // the last byte's high bits are padding
  const DicomSampleLayout segmentation{3, 3, 1, 1, false, 2};
  DicomFrames frames(bytes.data(), bytes.size(), segmentation);
  ASSERT_EQ(frames.views().size(), 2u);
  EXPECT_EQ(cv::countNonZero(frames.views()[0]), 9);
  EXPECT_EQ(frames.views()[1].at<unsigned char>(0, 0), 1);
  EXPECT_EQ(frames.views()[1].at<unsigned char>(2, 2), 1);
  EXPECT_EQ(cv::countNonZero(frames.views()[1]), 2);
  EXPECT_EQ(dicom_preview_image(frames.views()[1], "MONOCHROME2").at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));

  frames.views()[0].at<unsigned char>(1, 1) = 0;  // sample 4
  fill_dicom_frame_boxes(frames.views()[1], {{0, 0, 1, 1}});  // sample 9, frame 2's first, the frame's smallest 0
  frames.store();
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0xef, 0x01, 0x02, 0xe0}));

  EXPECT_THROW(DicomFrames(bytes.data(), 2, segmentation), ParserSafetyError);
  EXPECT_THROW(DicomFrames(bytes.data(), bytes.size(), DicomSampleLayout{3, 3, 3, 1, false, 1}),
               std::invalid_argument);
}

TEST(DicomPreviewImage, ScalesGreyByPercentilesAndColourByItsRange) {
  // 0..99 in a 10 × 10 grey frame: the 1st and 99th percentiles are 0.99 and 98.01.
  cv::Mat ramp(10, 10, CV_16UC1);
  for (int i = 0; i < 100; ++i) ramp.at<std::uint16_t>(i / 10, i % 10) = static_cast<std::uint16_t>(i);
  const cv::Mat grey = dicom_preview_image(ramp, "MONOCHROME2");
  ASSERT_EQ(grey.type(), CV_8UC3);
  EXPECT_EQ(grey.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  // Value 50 gives 49.01 / 97.02 × 255 = 128.8, and the cast cuts it to 128.
  EXPECT_EQ(grey.at<cv::Vec3b>(5, 0)[0], static_cast<unsigned char>((50 - 0.99f) / (98.01f - 0.99f) * 255.0f));
  EXPECT_EQ(grey.at<cv::Vec3b>(9, 9), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(dicom_preview_image(ramp, "MONOCHROME1").at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));

  // Mostly one value: the percentiles coincide, so the full range is used.
  cv::Mat spike(10, 10, CV_16SC1, cv::Scalar(-100));
  spike.at<std::int16_t>(0, 0) = 300;
  const cv::Mat spiked = dicom_preview_image(spike, "MONOCHROME2");
  EXPECT_EQ(spiked.at<cv::Vec3b>(0, 0)[0], 255);
  EXPECT_EQ(spiked.at<cv::Vec3b>(5, 5)[0], 0);
  // A constant frame has no range to stretch and comes out black. The reshape to one channel is
  // needed because countNonZero refuses multi-channel input.
  EXPECT_EQ(cv::countNonZero(dicom_preview_image(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), "MONOCHROME2").reshape(1)), 0);

  cv::Mat colour(1, 2, CV_16UC3);
  colour.at<cv::Vec3w>(0, 0) = cv::Vec3w(1000, 2000, 3000);
  colour.at<cv::Vec3w>(0, 1) = cv::Vec3w(1000, 1000, 1000);
  const cv::Mat scaled = dicom_preview_image(colour, "RGB");
  // The range 1000 to 3000 is shared by the three channels: 2000 gives 127.5, cut to 127. Scaled
  // per channel it would be 255.
  EXPECT_EQ(scaled.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 127, 255));
  cv::Mat rgb8(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));
  // 8-bit colour passes through unscaled; stretched over its range, 10 and 30 would become 0 and
  // 255.
  EXPECT_EQ(dicom_preview_image(rgb8, "RGB").at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  // Neutral YBR (no chroma) is grey in RGB.
  cv::Mat ybr(1, 1, CV_8UC3, cv::Scalar(90, 128, 128));
  EXPECT_EQ(dicom_preview_image(ybr, "YBR_FULL").at<cv::Vec3b>(0, 0), cv::Vec3b(90, 90, 90));
}

TEST(DicomFrameBoxes, FillWithTheFramesSmallestValueInsideTheClippedBoxes) {
  cv::Mat frame(6, 6, CV_16SC1, cv::Scalar(50));
  frame.at<std::int16_t>(5, 5) = -7;
  // Boxes are left, top, right, bottom, while at() takes row then column. The first covers row 1,
  // columns 1 and 2; the second is cut to rows and columns 4 and 5; the third lies outside and
  // paints nothing.
  fill_dicom_frame_boxes(frame, {{1, 1, 3, 2}, {4, 4, 40, 40}, {-3, -3, -1, -1}});
  EXPECT_EQ(frame.at<std::int16_t>(1, 1), -7);
  EXPECT_EQ(frame.at<std::int16_t>(1, 2), -7);
  EXPECT_EQ(frame.at<std::int16_t>(1, 3), 50);  // right edge excluded
  EXPECT_EQ(frame.at<std::int16_t>(2, 1), 50);  // bottom edge excluded
  EXPECT_EQ(frame.at<std::int16_t>(4, 5), -7);  // clipped to the frame
  EXPECT_EQ(cv::countNonZero(frame == -7), 2 + 4);

  cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(40, 50, 60));
  fill_dicom_frame_boxes(colour, {{0, 0, 1, 1}});
  // The minimum is taken across channels, so 40 goes into all three.
  EXPECT_EQ(colour.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 40, 40));
  EXPECT_EQ(colour.at<cv::Vec3b>(1, 1), cv::Vec3b(40, 50, 60));
}

}  // namespace
}  // namespace larkspan
