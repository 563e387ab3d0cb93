/*
 * Feeds files written into a temporary folder to report_only_surfaces and checks the locator, text
 * and fields of each surface it examines. The PDFs are assembled by hand: two_page_objects
 * supplies the object bodies, and pdf_of numbers them by position and adds the cross-reference
 * table and trailer, so the order of the list must agree with the references inside it. The
 * scanned image comes from the shared fixture header. The cases run from readable pages, through
 * PDFs that are refused, to images and to names that give no surfaces.
 */
#include "larkspan/restore/result_surfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/restore/restore_fixtures.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {
namespace fs = std::filesystem;
using testing::TemporaryFolder;

const std::string PSEUDONYM = "LK_PERSON_ABCDEFGHJK";

// A PDF of these objects (numbered from 1) with a correct cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects, const std::string& trailer_extra = "") {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the position of the first byte of its "N 0
    // obj" line, which is where a reader seeks.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // One more than the number of objects, because entry 0 heads the free list: six objects give "0
  // 7" here and "/Size 7" in the trailer.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    // An entry is exactly 20 bytes: ten digits, a space, five digits, a space, the letter n, a
    // space and a newline. The terminating null fits in what remains.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // The root is fixed to object 1, so the catalog must come first in the list. The extra text
  // lands inside the trailer dictionary, which is how /Encrypt and /ID are added below.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Page 1 shows the pseudonym (after `prefix`); page 2 is blank.
std::vector<std::string> two_page_objects(const std::string& prefix = "") {
  const std::string content = "BT /F1 12 Tf 20 100 Td (" + prefix + "Reviewed by " + PSEUDONYM + ") Tj ET";
  return {"<< /Type /Catalog /Pages 2 0 R >>",
          "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font << /F1 4 0 R >> >> "
          "/Contents 6 0 R >>",
          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] >>",
          "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
}

std::vector<std::string> locators(const std::vector<ResultSurface>& surfaces) {
  std::vector<std::string> found;
  for (const ResultSurface& surface : surfaces) found.push_back(surface.locator);
  return found;
}

TEST(ResultSurfaces, GivesOneSurfacePerPdfPageAndReadsPagesWithoutATraceByVision) {
  TemporaryFolder folder;
  LocalVisionEngine vision;
  // Both spellings go through the same checks, so the extension has to be matched without regard
  // to case.
  for (const std::string name : {"report.pdf", "REPORT.PDF"}) {
    testing::write_file(folder.path() / name, pdf_of(two_page_objects()));
    const std::vector<ResultSurface> surfaces = report_only_surfaces(folder.path() / name, vision);
    // Only a lower bound: OCR may split the rendered page into several surfaces, and the loop at
    // the end merely requires that the extra ones belong to page 1.
    ASSERT_GE(surfaces.size(), 3u) << name;
    EXPECT_EQ(surfaces[0].locator, "page:1");
    EXPECT_NE(surfaces[0].text.find("Reviewed by " + PSEUDONYM), std::string::npos) << surfaces[0].text;
    EXPECT_EQ(surfaces[0].fields, (std::map<std::string, std::string>{{"Result_Text", surfaces[0].text}}));
    EXPECT_EQ(surfaces[1].locator, "page:2");
    EXPECT_EQ(surfaces[1].text, "");
    EXPECT_EQ(surfaces[1].fields, (std::map<std::string, std::string>{{"Result_Text", ""}}));
    // The rendered page read again by OCR; the blank page gives nothing.
    EXPECT_EQ(surfaces[2].locator, "page:1/ocr:1");
    EXPECT_NE(surfaces[2].text.find("Reviewed"), std::string::npos) << surfaces[2].text;
    EXPECT_EQ(surfaces[2].fields, (std::map<std::string, std::string>{{"Result_OCR_Text", surfaces[2].text}}));
    for (std::size_t i = 3; i < surfaces.size(); ++i) EXPECT_TRUE(surfaces[i].locator.starts_with("page:1/")) << name;
  }
  // A page whose text layer names a trace came from the data folder as text: not rendered.
  testing::write_file(folder.path() / "traced.pdf", pdf_of(two_page_objects("LK-T-ABCDEFGHJKLM ")));
  EXPECT_EQ(locators(report_only_surfaces(folder.path() / "traced.pdf", vision)).front(), "page:1");
  // Two surfaces are the two pages alone; a third would mean that page 1 had been rendered and
  // read again.
  EXPECT_EQ(locators(report_only_surfaces(folder.path() / "traced.pdf", vision)).size(), 2u);
}

TEST(ResultSurfaces, RefusesPdfsThatCannotBeRead) {
  TemporaryFolder folder;
  LocalVisionEngine vision;
  const fs::path path = folder.path() / "report.pdf";
  testing::write_file(path, "%PDF-1.4\nthis is not a document " + PSEUDONYM + "\n");
  // The whole message is compared, so it cannot carry the pseudonym or any other content of the
  // file.
  EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { report_only_surfaces(path, vision); }), "PDF unreadable");

  // A standard security handler whose user password is not empty: the document stays locked.
  std::vector<std::string> objects = two_page_objects();
  // Pushed seventh, so it becomes object 7, the one /Encrypt names. Each run of 64 hex digits is
  // 32 bytes, the length this handler uses for /O and /U.
  objects.push_back("<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'A') + "> /U <" +
                    std::string(64, 'B') + "> >>");
  testing::write_file(path, pdf_of(objects, "/Encrypt 7 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
                                            "<00112233445566778899AABBCCDDEEFF>]"));
  EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { report_only_surfaces(path, vision); }), "PDF is encrypted");
}

// A scanned note: a printed line and a QR code holding the pseudonym, as an agent might return.
TEST(ResultSurfaces, ImagesAreReadFrameByFrameAndOtherKindsGiveNone) {
  TemporaryFolder folder;
  LocalVisionEngine vision;
  write_scanned_note(folder.path() / "scan.png", "Follow-up visit", PSEUDONYM);
  const std::vector<ResultSurface> surfaces = report_only_surfaces(folder.path() / "scan.png", vision);
  // Looked up by prefix because the number of OCR surfaces ahead of it is not fixed.
  const auto barcode = std::find_if(surfaces.begin(), surfaces.end(),
                                    [](const ResultSurface& s) { return s.locator.starts_with("frame:1/barcode:"); });
  ASSERT_NE(barcode, surfaces.end());
  EXPECT_EQ(barcode->locator, "frame:1/barcode:1");
  EXPECT_EQ(barcode->text, PSEUDONYM);
  EXPECT_EQ(barcode->fields, (std::map<std::string, std::string>{{"Result_Barcode_Text", PSEUDONYM}}));
  EXPECT_EQ(surfaces.front().locator, "frame:1/ocr:1");
  EXPECT_NE(surfaces.front().text.find("visit"), std::string::npos) << surfaces.front().text;

  // Text under an image's name is refused by the image loader; other kinds give no surfaces.
  testing::write_file(folder.path() / "fake.png", "Name,Phone\n");
  EXPECT_THROW(report_only_surfaces(folder.path() / "fake.png", vision), LarkSpanError);
  for (const std::string name : {"notes.txt", "report"}) {
    // Real PDF bytes under these names show that the kind is chosen by extension and not by
    // content.
    testing::write_file(folder.path() / name, pdf_of(two_page_objects()));
    EXPECT_TRUE(report_only_surfaces(folder.path() / name, vision).empty()) << name;
  }
}

}  // namespace
}  // namespace larkspan
