/*
 * Runs the local vision engine on drawn pages, scanned corpus pages and damaged model folders, and
 * checks both what it reads and how it reports failure. Text is scored by joining the blocks,
 * dropping white space and counting edits against the expected text, so the thresholds tolerate a
 * few misread characters. The Ocr tests share one engine, while the OcrModels tests build their
 * own because they need default settings or other model folders. Tests that read the corpus skip
 * when it is absent.
 */
#include <gtest/gtest.h>

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "larkspan/base/unicode_text.hpp"
#include "larkspan/vision/image_loader.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "larkspan/vision/ocr_engine.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The text without white space, as code points: OCR and transcriptions disagree on spacing.
std::u32string compact(const std::string& text) {
  // Counting code points instead of bytes makes one misread Chinese character cost one edit, not
  // several. Just these four characters are dropped, so a full-width space still counts. "bed
  // 12\n" becomes "bed12", length 5.
  std::u32string out;
  for (char32_t c : to_utf32(text)) {
    if (c != U' ' && c != U'\n' && c != U'\t' && c != U'\r') out.push_back(c);
  }
  return out;
}

// Levenshtein distance in a single row: before pass i, row[j] holds the distance between the first
// i - 1 characters of a and the first j of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2
// 1, so the result is 1. An empty string on either side gives the other's length.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it has to be saved before the line below
      // overwrites it.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// 1 - edit distance / length of the expected text, ignoring white space.
double character_accuracy(const std::vector<OcrBlock>& blocks, const std::string& expected) {
  std::string read;
  for (const OcrBlock& block : blocks) read += block.text;
  const std::u32string truth = compact(expected);
  // The expected text needs at least one character that is not white space, since its length is
  // the divisor. The result can fall below zero when far more text is read than expected.
  return 1.0 - static_cast<double>(edit_distance(compact(read), truth)) / static_cast<double>(truth.size());
}

// cv::Mat takes rows before columns, so height goes first.
cv::Mat white_page(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255)); }

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes unchanged, which matters because model files are read through here
  // too. A file that cannot be opened yields an empty string, not an error.
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

// One engine for the suite: the models load once.
class Ocr : public ::testing::Test {
 protected:
  static LocalVisionEngine& engine() {
    // Built on the first call and reused by the later Ocr tests in the same process, so a test
    // must not rely on a fresh engine here.
    static LocalVisionEngine shared;
    return shared;
  }
};

TEST_F(Ocr, ReadsRenderedEnglishLinesWithTheirBoxes) {
  cv::Mat page = white_page(1100, 260);
  cv::putText(page, "Discharge summary 2024", cv::Point(40, 90), cv::FONT_HERSHEY_SIMPLEX, 1.8, cv::Scalar(0, 0, 0), 3);
  cv::putText(page, "Ward seven, bed 12", cv::Point(40, 200), cv::FONT_HERSHEY_SIMPLEX, 1.8, cv::Scalar(0, 0, 0), 3);
  const std::vector<OcrBlock> blocks = engine().ocr(page);
  ASSERT_EQ(blocks.size(), 2u);
  // The expected text has 35 characters without spaces: three edits give 1 - 3/35 = 0.914 and
  // pass, four give 0.886 and fail.
  EXPECT_GE(character_accuracy(blocks, "Discharge summary 2024 Ward seven, bed 12"), 0.9);
  for (const OcrBlock& block : blocks) {
    ASSERT_EQ(block.points.size(), 4u);
    EXPECT_GT(block.score, 0.8);
    EXPECT_LE(block.score, 1.0);
    // Clockwise from the top-left corner.
    EXPECT_LT(block.points[0][0], block.points[1][0]);
    EXPECT_LT(block.points[1][1], block.points[2][1]);
    EXPECT_GT(block.points[2][0], block.points[3][0]);
  }
  // Top to bottom, each box around its own line.
  EXPECT_LT(blocks[0].points[0][1], 90.0);
  // The baselines were drawn at y = 90 and y = 200, and the letters rise above them. The first box
  // must therefore start above 90 and reach below 60, and the second must start between 100 and
  // 200.
  EXPECT_GT(blocks[0].points[2][1], 60.0);
  EXPECT_GT(blocks[1].points[0][1], 100.0);
  EXPECT_LT(blocks[1].points[0][1], 200.0);
}

TEST_F(Ocr, ReadsRenderedChineseText) {
  cv::Mat page = white_page(900, 160);
  // The Hershey fonts of cv::putText have no Chinese glyphs, so FreeType draws this line. The test
  // needs the font file below to be installed at that path.
  const cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
  font->loadFontData("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0);
  const std::string line = "患者姓名：张伟，住院号八六三";
  font->putText(page, line, cv::Point(30, 110), 56, cv::Scalar(0, 0, 0), -1, cv::LINE_AA, true);
  const std::vector<OcrBlock> blocks = engine().ocr(page);
  ASSERT_FALSE(blocks.empty());
  const double accuracy = character_accuracy(blocks, line);
  std::cout << "Chinese rendered line: character accuracy " << accuracy << "\n";
  // The line has 14 characters, punctuation included: two edits give 0.857 and pass, three give
  // 0.786 and fail.
  EXPECT_GE(accuracy, 0.85);
}

// The models run rewritten (scale and shift folded into the convolutions, hard-swish as
// HardSigmoid); they must read what the graphs as shipped read: the same lines, the same text.
TEST_F(Ocr, RewrittenModelsReadWhatTheGraphsAsShippedRead) {
  cv::Mat page = white_page(1000, 420);
  cv::putText(page, "MRN 4471-208 Zhang Wei", cv::Point(30, 80), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(0, 0, 0), 3);
  const cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
  font->loadFontData("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0);
  font->putText(page, "出生日期：1962年3月14日", cv::Point(30, 200), 48, cv::Scalar(0, 0, 0), -1, cv::LINE_AA, true);
  // An upside-down line, for the angle classifier.
  cv::Mat turned = white_page(1000, 140);
  cv::putText(turned, "Tel 0755-8832 1190", cv::Point(30, 90), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(0, 0, 0), 3);
  cv::rotate(turned, turned, cv::ROTATE_180);
  // The region shares its pixels with page. Its size and type match those of turned, so copyTo
  // writes into the page; with a mismatch it would allocate a new buffer and leave the page
  // unchanged.
  turned.copyTo(page(cv::Rect(0, 270, 1000, 140)));

  // Both engines start from the same parameters and differ in rewrite_graphs alone, so a
  // difference in the results comes from the rewriting.
  OcrParameters as_shipped = engine().verified_ocr_parameters();
  as_shipped.rewrite_graphs = false;
  OcrEngine shipped(as_shipped);
  OcrEngine rewritten(engine().verified_ocr_parameters());
  const std::vector<OcrBlock> expected = shipped.read(page);
  const std::vector<OcrBlock> actual = rewritten.read(page);
  ASSERT_EQ(actual.size(), expected.size());
  // Equal counts would also hold if both engines read nothing; this makes sure the three drawn
  // lines are really compared.
  EXPECT_GE(expected.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(actual[i].text, expected[i].text);
    // Text must match exactly, but folding constants changes floating-point rounding, so scores
    // and corners get a small tolerance.
    EXPECT_NEAR(actual[i].score, expected[i].score, 1e-4);
    ASSERT_EQ(actual[i].points.size(), expected[i].points.size());
    for (std::size_t corner = 0; corner < expected[i].points.size(); ++corner) {
      EXPECT_NEAR(actual[i].points[corner][0], expected[i].points[corner][0], 1.0);
      EXPECT_NEAR(actual[i].points[corner][1], expected[i].points[corner][1], 1.0);
    }
  }
}

// The transcription's lines in reverse order, as a page turned upside down reads from the top.
std::string reversed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::string reversed;
  // Only the order of lines changes, not the characters within them: "a\nb\n" becomes "b\na\n".
  // The added line ends do not affect the score, because compact drops them.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it + "\n";
  return reversed;
}

// One scanned page and its expected text, both named relative to the corpus folder. upside_down
// selects the reversed line order for the comparison, and minimum_accuracy is the lowest score
// that passes.
struct CorpusPage {
  const char* image;
  const char* transcription;
  bool upside_down;
  double minimum_accuracy;
};

// Scanned pages with exact transcriptions; the figures printed are the ones to watch.
TEST_F(Ocr, ReadsCorpusPagesCloseToTheirTranscriptions) {
  const fs::path folder = testing::corpus_path() / "img_tesseract_ocr" / "testing";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "corpus not present: " << folder;
  const std::vector<CorpusPage> pages = {
      {"phototest.tif", "phototest.gold.txt", false, 0.9},
      // Every line is found upside down and turned by the angle classifier.
      {"phototest-rotated-180.png", "phototest.gold.txt", true, 0.9},
      {"eurotext.tif", "eurotext.txt", false, 0.85},
  };
  for (const CorpusPage& page : pages) {
    SCOPED_TRACE(page.image);
    const cv::Mat image = load_image_frames(folder / page.image).at(0);
    const std::string transcription = read_text(folder / page.transcription);
    const double accuracy =
        character_accuracy(engine().ocr(image), page.upside_down ? reversed_lines(transcription) : transcription);
    std::cout << page.image << ": character accuracy " << accuracy << "\n";
    EXPECT_GE(accuracy, page.minimum_accuracy);
  }
}

// Guards against false finds: with nothing on the page, all three inspections must return empty
// lists.
TEST_F(Ocr, BlankPageHasNoTextNoBarcodeAndNoFace) {
  const cv::Mat blank = white_page(640, 480);
  EXPECT_TRUE(engine().ocr(blank).empty());
  EXPECT_TRUE(engine().barcodes(blank).empty());
  EXPECT_TRUE(engine().faces(blank).empty());
}

TEST(OcrModels, VerifiedParametersNameTheBundledFilesAndFixTheRuntimeSettings) {
  // A default-constructed engine must resolve to the model folder set at build time. The values
  // below are exact, so a changed default has to be changed here as well.
  const OcrParameters parameters = LocalVisionEngine().verified_ocr_parameters();
  const fs::path folder(LARKSPAN_OCR_MODEL_DIR);
  EXPECT_EQ(parameters.detection_model, folder / "ch_PP-OCRv4_det_infer.onnx");
  EXPECT_EQ(parameters.classification_model, folder / "ch_ppocr_mobile_v2.0_cls_infer.onnx");
  EXPECT_EQ(parameters.recognition_model, folder / "ch_PP-OCRv4_rec_infer.onnx");
  EXPECT_EQ(parameters.character_list, folder / "ppocr_keys_v1.txt");
  EXPECT_EQ(parameters.log_level, "warning");
  EXPECT_EQ(parameters.intra_op_threads, 2);
  EXPECT_EQ(parameters.inter_op_threads, 1);
  EXPECT_FALSE(parameters.cpu_memory_arena);
}

// One way to damage the model folder. The file name must match an entry of OCR_MODEL_HASHES,
// otherwise broken_model_folder links everything intact and OCR has no reason to fail.
struct BrokenModel {
  const char* file;        // shipped file to break
  bool remove;             // removed, else one byte changed
  const char* ocr_error;   // what the engine reports
};

// A copy of the bundled folder (links to the real files) with one file removed or altered.
fs::path broken_model_folder(const fs::path& root, const BrokenModel& broken) {
  const fs::path folder = root / "models";
  fs::create_directories(folder);
  for (const PinnedOcrModel& model : OCR_MODEL_HASHES) {
    const fs::path source = fs::path(LARKSPAN_OCR_MODEL_DIR) / model.file_name;
    if (model.file_name != broken.file) {
      fs::create_symlink(source, folder / model.file_name);
    } else if (!broken.remove) {
      // The altered bytes go into a new file, since writing through a link would change the
      // bundled model itself.
      std::string bytes = read_text(source);
      // Flipping one bit in the middle keeps the file's length, so a check of existence or size
      // would not notice it.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
      testing::write_file(folder / model.file_name, bytes);
    }
  }
  return folder;
}

TEST(OcrModels, MissingOrAlteredModelMakesEveryOcrCallFailWhileOtherInspectionsWork) {
  const std::vector<BrokenModel> cases = {
      {"ch_PP-OCRv4_det_infer.onnx", true, "OcrModelError: bundled OCR model is missing: PP-OCRv6_det_small.onnx"},
      {"ch_ppocr_mobile_v2.0_cls_infer.onnx", false,
       "OcrModelError: bundled OCR model checksum mismatch: ch_ppocr_mobile_v2.0_cls_mobile.onnx"},
      {"ch_PP-OCRv4_rec_infer.onnx", false, "OcrModelError: bundled OCR model checksum mismatch: PP-OCRv6_rec_small.onnx"},
      {"ppocr_keys_v1.txt", true, "OcrModelError: bundled OCR model is missing: ppocr_keys_v1.txt"},
  };
  const fs::path portrait = testing::corpus_path() / "img_skimage_debian" / "astronaut.png";
  if (!fs::exists(portrait)) GTEST_SKIP() << "corpus not present: " << portrait;
  const cv::Mat astronaut = load_image_frames(portrait).at(0);
  for (const BrokenModel& broken : cases) {
    SCOPED_TRACE(broken.file);
    TemporaryFolder root;
    LocalVisionEngine engine(broken_model_folder(root.path(), broken), LARKSPAN_FACE_CASCADE);
    // The second call checks that the failure lasts and keeps its message, and does not show up on
    // the first attempt alone.
    for (int call = 0; call < 2; ++call) {
      try {
        engine.ocr(astronaut);
        ADD_FAILURE() << "OCR ran";
      } catch (const OcrUnavailableError& error) {
        EXPECT_STREQ(error.what(), broken.ocr_error);
      }
    }
    EXPECT_EQ(engine.ocr_error(), broken.ocr_error);
    EXPECT_FALSE(engine.faces(astronaut).empty());
    EXPECT_EQ(engine.face_error(), std::nullopt);
  }
}

TEST(OcrModels, UnlocatedModelsAndAMissingCascadeAreReportedNotThrownByFaces) {
  LocalVisionEngine engine(std::nullopt, "/nonexistent/haarcascade_frontalface_default.xml");
  // No error is recorded at construction, even without a model folder; the OCR call below is what
  // brings the problem out.
  EXPECT_EQ(engine.ocr_error(), std::nullopt);
  try {
    engine.ocr(white_page(64, 64));
    ADD_FAILURE() << "OCR ran";
  } catch (const OcrUnavailableError& error) {
    EXPECT_STREQ(error.what(), "OcrModelError: OCR package location is unavailable");
  }
  // An empty list can mean no faces or no usable cascade, so callers have to look at face_error to
  // tell them apart.
  EXPECT_TRUE(engine.faces(white_page(64, 64)).empty());
  EXPECT_EQ(engine.face_error(), "std::runtime_error: face cascade failed to load");
}

}  // namespace
}  // namespace larkspan
