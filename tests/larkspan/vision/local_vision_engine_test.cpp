/*
 * Exercises the parts of the vision engine that find barcodes, faces and likely signatures, with
 * the rectangle arithmetic behind them. The barcode and signature tests paint a page in memory and
 * compare the result with the coordinates they painted at; the face test reads a corpus photograph
 * and is skipped where that is absent. Scaling and overlap are checked through tables of worked
 * cases. A Rectangle here is left, top, right, bottom, with right and bottom just past the last
 * pixel.
 */
#include <gtest/gtest.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "larkspan/vision/image_loader.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

cv::Mat white_page(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255)); }

TEST(Barcodes, GeneratedQrCodeIsReadWithItsTextBytesAndCorners) {
  const std::string content = "MRN 0042-7781 / Zhang Wei";
  // With no margin the matrix edge is the symbol's own edge, so the corners expected below follow
  // directly from the drawing offset.
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode(content, 200, 200);
  cv::Mat page = white_page(500, 400);
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) {
      // Mat::at takes row then column, hence y first; the 200 pixel square lands on x 120 to 320
      // and y 150 to 350.
      if (matrix.get(x, y)) page.at<cv::Vec3b>(150 + y, 120 + x) = cv::Vec3b(0, 0, 0);
    }
  }
  const std::vector<BarcodeResult> found = LocalVisionEngine().barcodes(page);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, content);
  EXPECT_EQ(std::string(found[0].bytes.begin(), found[0].bytes.end()), content);
  EXPECT_EQ(found[0].symbology, "QRCode");
  // Clockwise from the top-left, each within a few pixels of the drawn square's corner.
  const std::array<std::array<int, 2>, 4> expected = {{{120, 150}, {320, 150}, {320, 350}, {120, 350}}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(found[0].corners[i][0], expected[i][0], 8);
    EXPECT_NEAR(found[0].corners[i][1], expected[i][1], 8);
  }
}

TEST(Faces, CorpusPortraitHasAFaceInsideTheImage) {
  const std::filesystem::path portrait = testing::corpus_path() / "img_skimage_debian" / "astronaut.png";
  if (!std::filesystem::exists(portrait)) GTEST_SKIP() << "corpus not present: " << portrait;
  const cv::Mat astronaut = load_image_frames(portrait).at(0);
  LocalVisionEngine engine;
  const std::vector<Rectangle> faces = engine.faces(astronaut);
  ASSERT_GE(faces.size(), 1u);
  for (const Rectangle& face : faces) {
    EXPECT_GE(face.left, 0);
    EXPECT_GE(face.top, 0);
    EXPECT_LE(face.right, astronaut.cols);
    EXPECT_LE(face.bottom, astronaut.rows);
    EXPECT_GE(face.right - face.left, 30);
  }
  EXPECT_EQ(engine.face_error(), std::nullopt);
}

TEST(Faces, DetectionsOnTheShrunkCopyMapBackToTheFullImage) {
  struct Case {
    // cv::Rect holds x, y, width and height, whereas the expected Rectangle holds two corners.
    cv::Rect detection;
    double scale;
    cv::Size image;
    Rectangle expected;
  };
  // Both corners are divided by the scale: at 0.5 the right edge is (100 + 60) / 0.5 = 320. In the
  // last case 66 / 0.3 = 220 passes both borders, so it is cut to 210 and 200.
  const std::vector<Case> cases = {
      {{100, 50, 60, 60}, 0.5, {2400, 1600}, {200, 100, 320, 220}},
      {{10, 20, 30, 40}, 1.0, {640, 480}, {10, 20, 40, 60}},
      // Truncated toward zero, then kept inside the image.
      {{33, 33, 33, 33}, 0.3, {210, 200}, {110, 110, 210, 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(face_rectangle_in_image(c.detection, c.scale, c.image), c.expected);
  }
}

TEST(Rectangles, OverlapRatioIsTheShareOfTheFirstCoveredByTheSecond) {
  struct Case {
    Rectangle first;
    Rectangle second;
    double expected;
  };
  // The ratio is not symmetric: the first pair shares 50 pixels of 100, and the same pair swapped
  // shares 50 of 150. The empty rectangle must give 0, since a plain division by its area would be
  // 0 / 0.
  const std::vector<Case> cases = {
      {{0, 0, 10, 10}, {5, 0, 20, 10}, 0.5},
      {{5, 0, 20, 10}, {0, 0, 10, 10}, 1.0 / 3.0},
      {{0, 0, 10, 10}, {-5, -5, 50, 50}, 1.0},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},  // touching edges share no pixel
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0},
      {{4, 4, 4, 4}, {0, 0, 10, 10}, 0.0},     // an empty first rectangle
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(LocalVisionEngine::overlap_ratio(c.first, c.second), c.expected);
  }
}

// A zigzag pen stroke filling the box (x, y, 200, 20) sparsely.
void draw_stroke(cv::Mat& page, int x, int y) {
  std::vector<cv::Point> points;
  // Integer division spaces the eleven points from x + 1 to x + 199, and the ends stay a pixel
  // inside the box to leave room for the 3 pixel pen.
  for (int i = 0; i <= 10; ++i) points.emplace_back(x + 1 + i * 198 / 10, i % 2 == 0 ? y + 1 : y + 18);
  cv::polylines(page, points, false, cv::Scalar(0, 0, 0), 3, cv::LINE_8);
}

class SignatureRegions : public ::testing::Test {
 protected:
  LocalVisionEngine engine;
  cv::Mat page = white_page(1000, 1400);
};

TEST_F(SignatureRegions, SparseWideStrokeLowOnThePageIsACandidate) {
  draw_stroke(page, 300, 900);
  const std::vector<Rectangle> regions = engine.potential_signature_regions(page, {});
  ASSERT_EQ(regions.size(), 1u);
  // The stroke's pixels span x 299..501 and y 899..920 once blurred; 6 pixels added around.
  EXPECT_EQ(regions[0], (Rectangle{293, 893, 508, 927}));
}

TEST_F(SignatureRegions, StrokesHighOnThePageSolidBarsAndTextAreNot) {
  draw_stroke(page, 300, 500);  // 500 < 0.42 x 1400
  cv::rectangle(page, cv::Rect(300, 1000, 200, 20), cv::Scalar(0, 0, 0), cv::FILLED);
  draw_stroke(page, 300, 1200);
  const std::vector<Rectangle> text = {{290, 1190, 450, 1230}};  // covers most of the last stroke
  EXPECT_TRUE(engine.potential_signature_regions(page, text).empty());
  // Without the text rectangle the last stroke is accepted, which proves that the text ruled it
  // out above and that the other two shapes fail on their own.
  EXPECT_EQ(engine.potential_signature_regions(page, {}).size(), 1u);
}

TEST_F(SignatureRegions, AtMostTwelveCandidates) {
  // Fourteen strokes, the highest at y 620 and so below the 0.42 x 1400 = 588 line, leave more
  // candidates than the cap; the result must reach the cap exactly.
  for (int row = 0; row < 7; ++row) {
    for (int column = 0; column < 2; ++column) draw_stroke(page, 60 + column * 450, 620 + row * 100);
  }
  EXPECT_EQ(engine.potential_signature_regions(page, {}).size(), MAX_SIGNATURE_REGIONS);
}

}  // namespace
}  // namespace larkspan
