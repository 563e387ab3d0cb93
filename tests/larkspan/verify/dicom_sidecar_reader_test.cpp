/*
 * Checks which part of a DICOM sidecar line is left for scanning once the program's label is set
 * aside. The table drives dicom_sidecar_checked_text on single lines. Three of the same lines are
 * then written to a file and read through the reader that output_reader_for picks by file name, so
 * the line rule and the numbering of surfaces are tested together.
 */
#include "larkspan/verify/dicom_sidecar_reader.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// The program's label in front of a value is set aside only when it has exactly the shape the
// adapter writes; anything else is checked as the whole line.
TEST(DicomSidecarReader, ChecksEachValueWithoutTheProgramsLabel) {
  struct Case {
    std::string line;
    std::string checked;
  };
  // The file written below reuses entries 0, 1 and 12 by position, so a new case belongs at the
  // end of the table.
  const std::vector<Case> cases = {
      {"[TraceID:LK-D-INSTANCE-ABCDEFGHIJ23] DICOM instance LK-F-ABCDEFGHIJKL", ""},
      {"[TraceID:LK-T-ABCDEFGHIJ23] PatientName: LK_PERSON_ABCDEFGHIJ", "LK_PERSON_ABCDEFGHIJ"},
      {"[TraceID:LK-T-ABCDEFGHIJ23] StudyDescription: Follow-up: chest", "Follow-up: chest"},
      {"[TraceID:LK-T-ABCDEFGHIJ23] Tag_0009_1001: Wexler", "Wexler"},
      // Not the program's shapes: read whole.
      {"[TraceID:LK-T-ABCDEFGHIJ23] DICOM instance Wexler", "[TraceID:LK-T-ABCDEFGHIJ23] DICOM instance Wexler"},
      {"[TraceID:LK-T-ABCDEFGHIJ23] Wexler Ottilie: 42", "[TraceID:LK-T-ABCDEFGHIJ23] Wexler Ottilie: 42"},
      {"[TraceID:LK-T-ABCDEFGHIJ23] 0010,0010: Wexler", "[TraceID:LK-T-ABCDEFGHIJ23] 0010,0010: Wexler"},
      {"[TraceID:LK-T-ABCDEFGHIJ23] Tag_0009_10G1: Wexler", "[TraceID:LK-T-ABCDEFGHIJ23] Tag_0009_10G1: Wexler"},
      {"[TraceID:Wexler] PatientName: x", "[TraceID:Wexler] PatientName: x"},
      {"[TraceID:LK-T-abcdefghij23] PatientName: x", "[TraceID:LK-T-abcdefghij23] PatientName: x"},
      {"[TraceID:LK-T-ABCDEFGHIJ2] PatientName: x", "[TraceID:LK-T-ABCDEFGHIJ2] PatientName: x"},
      {"[TraceID:LK--ABCDEFGHIJ23] PatientName: x", "[TraceID:LK--ABCDEFGHIJ23] PatientName: x"},
      {"Seen by Wexler", "Seen by Wexler"},
  };
  for (const Case& c : cases) EXPECT_EQ(dicom_sidecar_checked_text(c.line), c.checked) << c.line;

  testing::TemporaryFolder folder;
  const fs::path path = folder.path() / "dicom_ABCDEFGHIJKL_trace.txt";
  // Entry 0 reduces to empty text and yields no surface but still counts as a line, so the first
  // surface is line:2. Entry 1 ends in CRLF, and its "\r" must not show up in the value.
  testing::write_file(path, cases[0].line + "\n" + cases[1].line + "\r\n" + cases[12].line + "\n");
  const OutputReader* reader = output_reader_for(path);
  ASSERT_NE(dynamic_cast<const DicomSidecarReader*>(reader), nullptr);
  std::vector<std::string> named;
  for (const TextSurface& surface : reader->text_surfaces(path)) named.push_back(surface.name + "=" + surface.text);
  EXPECT_EQ(named, (std::vector<std::string>{"line:2=LK_PERSON_ABCDEFGHIJ", "line:3=Seen by Wexler"}));
  // Each name lacks the "dicom_" start, the "_trace.txt" end or both; the reader is chosen only
  // when both are there.
  for (const char* other : {"text_ABCDEFGHIJKL.txt", "dicom_ABCDEFGHIJKL.txt", "notes_trace.txt"}) {
    EXPECT_EQ(dynamic_cast<const DicomSidecarReader*>(output_reader_for(folder.path() / other)), nullptr) << other;
  }
}

}  // namespace
}  // namespace larkspan
