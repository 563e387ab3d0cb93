/*
 * Runs drawn forms through the image sanitizer and checks what is painted, reported and still
 * readable. The first three tests pin the pixel arithmetic of the box and painting functions with
 * rectangles worked out by hand. The later ones build a FrameRun, pass its session and a frame to
 * process_frame, then check both the returned frame (image, boxes, counts, text lines) and the
 * result gathered in the session (issues, status, counts, traces). Changes to the literal detector
 * therefore come before that call, and checks on the session after it.
 */
#include "larkspan/adapters/image/image_sanitizer.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>

#include "support/image_fixture.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

TEST(EntityRectangle, CoversTheEntitysShareOfTheLineWithAMargin) {
  struct Case {
    const char* name;
    std::vector<ImagePoint> points;
    std::int64_t start, end, length;
    Rectangle expected;
  };
  const std::vector<ImagePoint> line = {{100, 50}, {300, 50}, {300, 80}, {100, 80}};
  // The fraction case starts at 10.9 + 31/3, about 21.2, and ends near 31.6; with the margin these
  // are 18.2 and 34.6, kept as 18 and 34. The tilted case takes the extremes of the four corners,
  // x 100..300 and y 48..82. An empty share still gets the margin, hence 97..103.
  const std::vector<Case> cases = {
      {"entity 2..5 of 10", line, 2, 5, 10, {137, 47, 203, 83}},
      {"whole text", line, 0, 10, 10, {97, 47, 303, 83}},
      {"negative start and end past the text are clamped", line, -4, 99, 10, {97, 47, 303, 83}},
      {"fractions truncate toward zero", {{10.9, 5.7}, {41.9, 5.7}, {41.9, 20.2}, {10.9, 20.2}}, 1, 2, 3,
       {18, 2, 34, 23}},
      {"corners in any order, tilted", {{300, 82}, {100, 48}, {102, 80}, {298, 50}}, 0, 10, 10, {97, 45, 303, 85}},
      {"at the origin the box stops at 0 and keeps right/bottom >= 1", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, 0, 0,
       {0, 0, 3, 3}},
      {"an empty text counts as one character", line, 0, 0, 0, {97, 47, 103, 83}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entity_rectangle(c.points, c.start, c.end, c.length), c.expected) << c.name;
  }
}

// The corners' extremes grow by 8 pixels, so x 120..320 becomes 112..328. Clamping uses the image
// size, not the last pixel: 498 + 8 = 506 is cut to 500 in an image 500 wide, so right and bottom
// may lie one past the last column or row.
TEST(BarcodeRectangle, GrowsTheCornersBoxAndStaysInsideTheImage) {
  struct Case {
    const char* name;
    std::array<std::array<int, 2>, 4> corners;
    Rectangle expected;
  };
  const std::vector<Case> cases = {
      {"inside", {{{120, 150}, {320, 150}, {320, 350}, {120, 350}}}, {112, 142, 328, 358}},
      {"rotated symbol", {{{200, 100}, {300, 200}, {200, 300}, {100, 200}}}, {92, 92, 308, 308}},
      {"touching the top-left corner", {{{3, 2}, {60, 2}, {60, 60}, {3, 60}}}, {0, 0, 68, 68}},
      {"touching the bottom-right corner", {{{440, 340}, {498, 340}, {498, 398}, {440, 398}}}, {432, 332, 500, 400}},
  };
  BarcodeResult barcode;
  for (const Case& c : cases) {
    barcode.corners = c.corners;
    EXPECT_EQ(barcode_rectangle(barcode, cv::Size(500, 400)), c.expected) << c.name;
  }
}

TEST(Cover, PaintsBothCornersIncludedAndClipsToTheImage) {
  cv::Mat image = testing::white_frame(40, 30);
  cover(image, Rectangle{5, 6, 10, 12});
  // reshape(1) makes a single-channel view, which countNonZero requires, so a painted pixel counts
  // three times. Columns 5..10 are 6 and rows 6..12 are 7; exclusive edges would give 5 by 6.
  EXPECT_EQ(cv::countNonZero(image.reshape(1) == 0), 6 * 7 * 3);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{5, 6}, {10, 12}, {5, 12}, {10, 6}}) {
    EXPECT_EQ(image.at<cv::Vec3b>(y, x), cv::Vec3b(0, 0, 0)) << x << "," << y;
  }
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{4, 6}, {11, 12}, {5, 5}, {10, 13}}) {
    EXPECT_EQ(image.at<cv::Vec3b>(y, x), cv::Vec3b(255, 255, 255)) << x << "," << y;
  }

  cv::Mat edge = testing::white_frame(40, 30);
  // Column 40 and row 30 do not exist, so the fill must stop at columns 30..39 and rows 20..29.
  cover(edge, Rectangle{30, 20, 40, 30});  // right and bottom equal to the size, as a barcode box may
  EXPECT_EQ(cv::countNonZero(edge.reshape(1) == 0), 10 * 10 * 3);
  cover(edge, Rectangle{50, 50, 60, 60});  // wholly outside: nothing
  EXPECT_EQ(cv::countNonZero(edge.reshape(1) == 0), 10 * 10 * 3);
}

// A session over a literal detector seen through the selection, as a run's adapters see it.
struct FrameRun {
  // Declaration order is construction order and matters here: the filter is built over literals,
  // the context over the filter, and the session over context and item. Tests also change and read
  // literals directly, so the filter has to work on this very object.
  TestProject project;
  LiteralDetector literals;
  EntityFilteringDetector detector;
  AdapterContext context;
  InventoryItem item;
  ArtifactSession session;

  FrameRun(std::vector<LiteralDetector::Literal> values, EntityTypeSet selection)
      : literals(std::move(values)),
        detector(literals, selection),
        context(project.context(detector, selection)),
        item(project.source("form.png", "x", FileKind::IMAGE)),
        session(context, item) {}

  bool has_issue(IssueCode code) const {
    return std::any_of(session_issues().begin(), session_issues().end(),
                       [code](const Issue& issue) { return issue.code == code; });
  }
  // The const_cast lets has_issue stay const. Returning a reference makes its begin() and end()
  // belong to the same vector.
  const std::vector<Issue>& session_issues() const { return const_cast<ArtifactSession&>(session).result().issues; }
};

const std::string NAME = "Zhang Wei";
const std::string PHONE = "13800138000";
const std::string RECORD = "MR4481207";
const std::string CJK_NAME = "王小明";
// Repeats the record number, so painting the printed number alone would leave it readable in the
// code.
const std::string QR_CONTENT = "MRN MR4481207";

// An intake form: a name, a phone and a record number in English, a Chinese name, and a QR code
// holding the record number.
cv::Mat planted_form() {
  // Drawn afresh on each call, so a second call gives an untouched reference for pixel
  // comparisons.
  cv::Mat frame = testing::white_frame(900, 460);
  testing::draw_text(frame, "Name: " + NAME, {30, 70});
  testing::draw_text(frame, "Phone: " + PHONE, {30, 150});
  testing::draw_text(frame, "MRN: " + RECORD, {30, 230});
  testing::draw_cjk_text(frame, "姓名：" + CJK_NAME, {30, 320});
  testing::draw_qr(frame, QR_CONTENT, {680, 40});
  return frame;
}

std::vector<LiteralDetector::Literal> planted_literals() {
  return {{NAME, EntityType::PERSON}, {PHONE, EntityType::PHONE}, {RECORD, EntityType::PATIENT_ID},
          {CJK_NAME, EntityType::PERSON}};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  // The line feed keeps a value from being matched across two neighbouring lines.
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(ImageSanitizer, PlantedValuesAndQrCodeAreUnreadableAfterPainting) {
  FrameRun run(planted_literals(), ALL_ENTITY_TYPES);
  const cv::Mat source = planted_form();
  const ProcessedFrame frame = testing::shared_sanitizer()->process_frame(run.session, source, 1);

  EXPECT_GE(frame.ocr_blocks, 4);
  EXPECT_EQ(frame.barcode_count, 1);
  EXPECT_EQ(frame.face_count, 0);
  EXPECT_GE(frame.redaction_boxes.size(), 5u);  // four values and the QR code
  EXPECT_FALSE(run.has_issue(IssueCode::PIXEL_RESIDUAL_ENTITY));
  EXPECT_FALSE(run.has_issue(IssueCode::OCR_ENGINE_FAILED));
  EXPECT_EQ(run.session.result().entity_counts.at("BARCODE"), 1);

  const std::string lines = joined(frame.safe_text_lines);
  for (const std::string& value : {NAME, PHONE, RECORD, CJK_NAME}) EXPECT_EQ(lines.find(value), std::string::npos) << value;
  for (const std::string& line : frame.safe_text_lines) EXPECT_EQ(line.rfind("[TraceID:LK-", 0), 0u) << line;
  // Asking the same project for the pseudonym shows that the phone was replaced by its own token,
  // not merely dropped.
  EXPECT_NE(lines.find(run.project.trace_factory.pseudonym(EntityType::PHONE, PHONE)), std::string::npos) << lines;

  // The source is left as it was; the painted copy is what comes back.
  EXPECT_EQ(cv::countNonZero(source.reshape(1) != planted_form().reshape(1)), 0);
  ASSERT_EQ(frame.image.size(), source.size());
  ASSERT_EQ(frame.image.type(), CV_8UC3);

  // Independent readers: zxing through the engine, OpenCV's QR reader, and tesseract.
  EXPECT_TRUE(testing::shared_sanitizer()->engine().barcodes(frame.image).empty());
  // Debian's OpenCV locates QR codes but is built without their decoder: no code located, none read.
  cv::QRCodeDetector opencv_reader;
  std::vector<cv::Point2f> corners;
  EXPECT_TRUE(opencv_reader.detect(source, corners));  // the reader does see the original
  EXPECT_FALSE(opencv_reader.detect(frame.image, corners));
  // GTEST_SKIP returns from the test, so the checks that do not need tesseract stand above it.
  if (!testing::tesseract_available()) GTEST_SKIP() << "tesseract is not installed";
  testing::TemporaryFolder folder;
  cv::Mat bgr;
  // Frames are RGB while imwrite expects BGR.
  cv::cvtColor(source, bgr, cv::COLOR_RGB2BGR);
  cv::imwrite((folder.path() / "before.png").string(), bgr);
  cv::cvtColor(frame.image, bgr, cv::COLOR_RGB2BGR);
  cv::imwrite((folder.path() / "after.png").string(), bgr);
  const std::string before = testing::tesseract_text(folder.path() / "before.png");
  const std::string after = testing::tesseract_text(folder.path() / "after.png");
  for (const std::string& value : {PHONE, RECORD, std::string("ZhangWei")}) {
    // Reading the original first is the control: a value missing from the painted copy proves
    // nothing unless this reader could see it before. The name is sought without its space, so
    // tesseract_text must return it that way.
    EXPECT_NE(before.find(value), std::string::npos) << "tesseract should read " << value << " in: " << before;
    EXPECT_EQ(after.find(value), std::string::npos) << "still readable: " << value << " in: " << after;
  }
  EXPECT_EQ(after.find(CJK_NAME), std::string::npos) << after;
}

TEST(ImageSanitizer, LocatorsCarryThePrefixAndTheFrame) {
  FrameRun run({{PHONE, EntityType::PHONE}}, ALL_ENTITY_TYPES);
  cv::Mat source = testing::white_frame(700, 120);
  testing::draw_text(source, "Phone: " + PHONE, {30, 80});
  const ProcessedFrame frame = testing::shared_sanitizer()->process_frame(run.session, source, 3, Json{{"page", 3}});
  ASSERT_FALSE(run.session.result().trace_ids.empty());
  // The in-unit residual check read the OCR line as it is written, label included.
  ASSERT_FALSE(frame.safe_text_lines.empty());
  const std::vector<std::string>& checked = run.literals.residual_texts;
  EXPECT_NE(std::find(checked.begin(), checked.end(), frame.safe_text_lines.front()), checked.end());
  // process_frame does not return locators; this one is recovered by resolving the first trace id
  // in the project's vault.
  const std::optional<SourceRef> ref = run.project.vault.resolve_trace(run.session.result().trace_ids.front());
  ASSERT_TRUE(ref);
  const Json& locator = ref->locator;
  EXPECT_EQ(ref->locator_type, "image_ocr_block");
  // The size rules out extra fields: page, frame, ocr_block, polygon and ocr_confidence make five.
  // The first block has number 1.
  EXPECT_EQ(locator.size(), 5u);
  EXPECT_EQ(locator.at("page"), 3);
  EXPECT_EQ(locator.at("frame"), 3);
  EXPECT_EQ(locator.at("ocr_block"), 1);
  for (const Json& point : locator.at("polygon")) {
    for (const Json& coordinate : point) {
      const double value = coordinate.get<double>();
      // A value already rounded to one decimal survives rounding again, while 12.34 would turn
      // into 12.3 and fail. The confidence below is tested in the same way with four decimals.
      EXPECT_DOUBLE_EQ(value, std::round(value * 10.0) / 10.0);
    }
  }
  const double confidence = locator.at("ocr_confidence").get<double>();
  EXPECT_DOUBLE_EQ(confidence, std::round(confidence * 10000.0) / 10000.0);
}

TEST(ImageSanitizer, OnlyBarcodeSelectedReadsNoTextAndCoversTheCode) {
  // OCR cannot run on this engine: selecting only BARCODE must not ask for it.
  ImageSanitizer sanitizer(testing::engine_without_ocr());
  FrameRun run(planted_literals(), EntityTypeSet{EntityType::BARCODE});
  const ProcessedFrame frame = sanitizer.process_frame(run.session, planted_form(), 1);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_EQ(run.session.result().issues.size(), 0u) << run.session_issues().front().to_dict().dump();
  EXPECT_EQ(frame.ocr_blocks, 0);
  EXPECT_EQ(frame.barcode_count, 1);
  ASSERT_EQ(frame.safe_text_lines.size(), 1u);
  EXPECT_NE(frame.safe_text_lines[0].find("LK_BARCODE_"), std::string::npos) << frame.safe_text_lines[0];
  EXPECT_TRUE(sanitizer.engine().barcodes(frame.image).empty());
  // The text is left alone: every pixel outside the barcode box is unchanged.
  ASSERT_EQ(frame.redaction_boxes.size(), 1u);
  cv::Mat outside = planted_form();
  // Covering the same box on a fresh form must reproduce the returned image exactly, which proves
  // both that the box is filled and that nothing else changed.
  cover(outside, frame.redaction_boxes[0]);
  EXPECT_EQ(cv::countNonZero(outside.reshape(1) != frame.image.reshape(1)), 0);
}

TEST(ImageSanitizer, SignatureWithoutTextualTypesKeepsTextAndCoversTheStroke) {
  FrameRun run(planted_literals(), EntityTypeSet{EntityType::SIGNATURE});
  cv::Mat source = testing::white_frame(800, 420);
  testing::draw_text(source, "Name: " + NAME, {30, 70});
  testing::draw_scribble(source, {300, 330});
  const ProcessedFrame frame = testing::shared_sanitizer()->process_frame(run.session, source, 1);
  // Unlike the BARCODE-only selection, this one still reads text, yet the name is neither replaced
  // nor painted.
  EXPECT_GE(frame.ocr_blocks, 1);
  EXPECT_NE(joined(frame.safe_text_lines).find(NAME), std::string::npos);  // written unchanged
  EXPECT_NE(joined(frame.safe_text_lines).find("] LK_SIGNATURE_REDACTED"), std::string::npos);
  EXPECT_EQ(run.session.result().entity_counts.at("SIGNATURE"), 1);
  EXPECT_TRUE(run.has_issue(IssueCode::POTENTIAL_SIGNATURE_REDACTED));
  EXPECT_FALSE(run.has_issue(IssueCode::LOW_CONFIDENCE_OCR));
  EXPECT_FALSE(run.has_issue(IssueCode::PIXEL_RESIDUAL_ENTITY));
  EXPECT_EQ(run.session.result().status, SafetyStatus::NEEDS_REVIEW);
  ASSERT_EQ(frame.redaction_boxes.size(), 1u);
  const Rectangle& box = frame.redaction_boxes[0];
  EXPECT_LE(box.left, 300);
  EXPECT_GE(box.right, 520);
  EXPECT_TRUE(testing::shared_sanitizer()->engine().potential_signature_regions(frame.image, {}).empty());
}

// A line in which the check-reading finds what the first reading did not (the label left alone
// beside the painted phone number) is painted whole and read again; the frame passes once
// nothing is left.
TEST(ImageSanitizer, ALineTheCheckStillFlagsIsPaintedWholeAndReadAgain) {
  const std::shared_ptr<ImageSanitizer> sanitizer = testing::shared_sanitizer();
  FrameRun run(planted_literals(), ALL_ENTITY_TYPES);
  // Set before process_frame: ordinary detection passes over this text and the residual check
  // reports it, which forces the second painting.
  run.literals.residual_only_texts = {"Phone:"};
  const ProcessedFrame frame = sanitizer->process_frame(run.session, planted_form(), 1);
  EXPECT_FALSE(run.has_issue(IssueCode::PIXEL_RESIDUAL_ENTITY));
  EXPECT_EQ(run.session.result().status, SafetyStatus::PASS);
  EXPECT_EQ(run.session.result().metadata.value("pixel_residual_repaints", 0), 1);
  std::string read_back;
  for (const OcrBlock& block : sanitizer->engine().ocr(frame.image)) read_back += block.text + "\n";
  // Reading the painted image again shows how far the repaint went: the Phone label is gone with
  // its number while MRN remains, so it was confined to the flagged line.
  EXPECT_EQ(read_back.find("Phone"), std::string::npos) << read_back;
  EXPECT_NE(read_back.find("MRN"), std::string::npos) << read_back;  // other lines keep their labels
}

TEST(ImageSanitizer, FailedOcrBlocksAndPaintsNothing) {
  ImageSanitizer sanitizer(testing::engine_without_ocr());
  FrameRun run(planted_literals(), ALL_ENTITY_TYPES);
  const cv::Mat source = planted_form();
  // Failed OCR ends the frame before barcodes are looked for, so the count is 0 and the QR code is
  // still in the returned image. That image equals the source, which leaves the BLOCKED status to
  // tell a caller that it was not sanitized.
  const ProcessedFrame frame = sanitizer.process_frame(run.session, source, 2, Json{{"dicom_frame", 2}});
  ASSERT_EQ(run.session_issues().size(), 1u);
  const Issue& issue = run.session_issues()[0];
  EXPECT_EQ(issue.code, IssueCode::OCR_ENGINE_FAILED);
  EXPECT_EQ(issue.message, "Local OCR could not inspect this selected image surface.");
  EXPECT_EQ(issue.locator, (Json{{"dicom_frame", 2}, {"frame", 2}}));
  EXPECT_EQ(issue.technical_detail, "OcrUnavailableError");
  EXPECT_EQ(run.session.result().status, SafetyStatus::BLOCKED);
  EXPECT_TRUE(frame.redaction_boxes.empty());
  EXPECT_TRUE(frame.safe_text_lines.empty());
  EXPECT_EQ(frame.barcode_count, 0);
  EXPECT_EQ(cv::countNonZero(source.reshape(1) != frame.image.reshape(1)), 0);
  EXPECT_EQ(sanitizer.engine().barcodes(frame.image).size(), 1u);  // neither read nor covered
}

}  // namespace
}  // namespace larkspan
