/*
 * Draws labels with a phone number and a QR code, writes them as image files and checks what the
 * residual scanner still finds in their pixels. ImageScan stages the files and holds the result
 * that verify fills with hashes and counts. The first test compares issues frame by frame for
 * painted and unpainted labels. The second runs several scanners over one unpainted image to show
 * how the selected types and the state of the vision engine decide which checks run.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/verify/residual_scanner.hpp"
#include "support/image_fixture.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;

const std::string PHONE = "13800138000";

// A label with a phone number and a QR code, drawn in RGB; `painted` covers both the way the
// sanitizer does.
cv::Mat labelled_frame(bool painted) {
  // The frame is in RGB order; write_frames converts it before OpenCV encodes it.
  cv::Mat frame = testing::white_frame(760, 260);
  testing::draw_text(frame, "Phone: " + PHONE, {20, 80});
  testing::draw_qr(frame, "MRN MR4481207", {540, 30}, 170);
  if (painted) {
    // This box starts at x = 180, so the word "Phone:" at x = 20 stays readable and only the
    // number is hidden. The next box runs from 530,20 to 720,210, ten pixels beyond a 170-pixel
    // code placed at 540,30.
    cv::rectangle(frame, cv::Point(180, 30), cv::Point(500, 100), cv::Scalar::all(0), cv::FILLED);
    cv::rectangle(frame, cv::Point(530, 20), cv::Point(720, 210), cv::Scalar::all(0), cv::FILLED);
  }
  return frame;
}

void write_frames(const fs::path& path, const std::vector<cv::Mat>& rgb_frames) {
  std::vector<cv::Mat> bgr(rgb_frames.size());
  // OpenCV's writers take BGR, so without this swap red and blue would trade places in the file.
  for (std::size_t i = 0; i < rgb_frames.size(); ++i) cv::cvtColor(rgb_frames[i], bgr[i], cv::COLOR_RGB2BGR);
  fs::create_directories(path.parent_path());
  // A lone frame goes through imwrite, which suits PNG and BMP; several frames become the pages of
  // one TIFF.
  if (bgr.size() == 1) {
    cv::imwrite(path.string(), bgr[0]);
  } else {
    cv::imwritemulti(path.string(), bgr);
  }
}

LocalVisionEngine& shared_engine() { return testing::shared_sanitizer()->engine(); }

// Keeps the staged files and their result together. The folder must outlive the calls to verify,
// which open the files through the paths in the result. The two path lists are filled in step, so
// an entry in one belongs to the entry at the same index in the other.
struct ImageScan {
  testing::TemporaryFolder folder;
  ArtifactResult result{"LK-F-ABCDEFGHIJKL", "/src/a.png", FileKind::IMAGE, SafetyStatus::PASS};

  void add(const std::string& relative, const std::vector<cv::Mat>& frames) {
    write_frames(folder.path() / relative, frames);
    result.staged_paths.push_back(folder.path() / relative);
    result.safe_relative_paths.push_back(relative);
  }
};

TEST(ImageOutputScan, WhatIsStillReadableInAnyFrameBlocks) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> frames;
    std::vector<Json> locators;  // each issue's code text and locator, in order
  };
  // Frames are numbered from 1 in locators, so the second page of pages.tiff is frame 2 although
  // its index in the vector is 1.
  const Json frame1{{"surface", "image"}, {"frame", 1}};
  const Json frame2{{"surface", "image"}, {"frame", 2}};
  cv::Mat signed_page = labelled_frame(true);
  cv::Mat tall = testing::white_frame(760, 520);
  // The region is a view into `tall`, so the copy lands in its top 260 rows. Its size must equal
  // the label's, because copyTo would otherwise allocate a new buffer and leave `tall` white. The
  // scribble goes at y = 420, clear of the painted label, so a signature is the one thing left to
  // find.
  labelled_frame(true).copyTo(tall(cv::Rect(0, 0, 760, 260)));
  testing::draw_scribble(tall, {200, 420});
  const std::vector<Case> cases = {
      {"out.png",
       {labelled_frame(false)},
       {{{"code", "OUTPUT_PIXEL_ENTITY_REMAINS"}, {"locator", frame1}},
        {{"code", "OUTPUT_BARCODE_REMAINS"}, {"locator", {{"surface", "image"}, {"frame", 1}, {"count", 1}}}}}},
      {"painted.png", {labelled_frame(true)}, {}},
      {"painted.bmp", {labelled_frame(true)}, {}},
      {"pages.tiff",
       {labelled_frame(true), labelled_frame(false)},
       {{{"code", "OUTPUT_PIXEL_ENTITY_REMAINS"}, {"locator", frame2}},
        {{"code", "OUTPUT_BARCODE_REMAINS"}, {"locator", {{"surface", "image"}, {"frame", 2}, {"count", 1}}}}}},
      {"signed.png",
       {tall},
       {{{"code", "OUTPUT_SIGNATURE_CANDIDATE_REMAINS"}, {"locator", {{"surface", "image"}, {"frame", 1}, {"count", 1}}}}}},
  };
  // The pixel-entity issue depends on OCR giving back these eleven digits, as the detector is
  // given no other literal.
  LiteralDetector detector({{PHONE, EntityType::PHONE}});
  // With no selection of types the text, barcode and signature checks all run, as the expected
  // issues show.
  ResidualIntegrityScanner scanner(detector, std::nullopt, &shared_engine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new result per case keeps the counts checked below free of what earlier images added.
    ImageScan scan;
    scan.add(std::string("data/image/") + c.name, c.frames);
    std::vector<Json> found;
    for (const Issue& issue : scanner.verify(scan.result)) {
      found.push_back(Json{{"code", to_string(issue.code)}, {"locator", issue.locator}});
      EXPECT_EQ(issue.status, SafetyStatus::BLOCKED);
      EXPECT_EQ(issue.message, "Independent output integrity verification failed.");
    }
    EXPECT_EQ(Json(found), Json(c.locators));
    // The hash is recorded for blocked images as well as for those that pass.
    EXPECT_TRUE(scan.result.safe_hashes.contains(std::string("data/image/") + c.name));
    // The counts are looked up with at(), which throws on an absent key, so cases without a
    // readable phone number are left out. In pages.tiff the painted first frame adds nothing, so
    // both counts stay at 1.
    if (!c.locators.empty() && c.locators[0].at("code") == "OUTPUT_PIXEL_ENTITY_REMAINS") {
      EXPECT_EQ(scan.result.after_counts.at("PHONE"), 1);
      EXPECT_EQ(scan.result.after_counts.at("BARCODE"), 1);
    }
  }
}

TEST(ImageOutputScan, OnlyTheSelectedChecksRunAndAFailedReadingEndsTheImage) {
  ImageScan scan;
  scan.add("data/image/out.png", {labelled_frame(false)});
  LiteralDetector detector({{PHONE, EntityType::PHONE}});

  // Faces only: no text read, no barcode looked for.
  ResidualIntegrityScanner faces_only(detector, EntityTypeSet{EntityType::FACE}, &shared_engine());
  EXPECT_TRUE(faces_only.verify(scan.result).empty());

  // Barcodes only: the code is found, the text is not read.
  ResidualIntegrityScanner barcodes_only(detector, EntityTypeSet{EntityType::BARCODE}, &shared_engine());
  const std::vector<Issue> barcode_issues = barcodes_only.verify(scan.result);
  ASSERT_EQ(barcode_issues.size(), 1u);
  EXPECT_EQ(barcode_issues[0].code, IssueCode::OUTPUT_BARCODE_REMAINS);

  // OCR that cannot run: that one issue, and no barcode check after it.
  const std::shared_ptr<LocalVisionEngine> broken = testing::engine_without_ocr();
  ResidualIntegrityScanner blind(detector, std::nullopt, broken.get());
  const std::vector<Issue> blind_issues = blind.verify(scan.result);
  ASSERT_EQ(blind_issues.size(), 1u);
  EXPECT_EQ(blind_issues[0].code, IssueCode::OUTPUT_VISUAL_OCR_FAILED);
  EXPECT_EQ(blind_issues[0].locator, (Json{{"surface", "image"}, {"frame", 1}}));
  // The detail carries the kind of error and none of the image's content.
  EXPECT_EQ(blind_issues[0].technical_detail, "OcrUnavailableError");

  // No engine at all: the image cannot be verified.
  ResidualIntegrityScanner without_engine(detector);
  const std::vector<Issue> closed = without_engine.verify(scan.result);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].code, IssueCode::OUTPUT_REOPEN_FAILED);
  EXPECT_EQ(closed[0].technical_detail, "UnsupportedFormatError");
}

}  // namespace
}  // namespace larkspan
