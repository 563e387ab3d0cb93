/*
 * Writes small DICOM instances with pseudonyms in known elements, runs restore_dicom on them and
 * reads the output back with DCMTK to compare values. A fake restorer supplies the originals from
 * a fixed map and records its calls, so the tests can check both what was written and which texts
 * were offered under which locator. The numbers beside the elements in write_instance are the ones
 * that appear in those locators: adding or removing an element there shifts the later ones and the
 * expectations with them.
 */
#include "larkspan/restore/dicom_restore.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "support/dicom_fixture.hpp"
#include "support/fake_text_restorer.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {
namespace fs = std::filesystem;
using testing::FakeTextRestorer;
using testing::TemporaryFolder;

const std::string PERSON = "LK_PERSON_ABCDEFGHJK";
const std::string CONSULTANT = "LK_PERSON_BCDEFGHJKM";
const std::string STATION = "LK_PERSON_CDEFGHJKMN";
const std::string STUDY_UID = "2.25.171492350185946263018730147592715394616";

// Maps pseudonym to original. Quillan^Brask and MRN-KEEP-77 are absent because they are plain
// values that must pass through.
const std::map<std::string, std::string> ORIGINALS = {
    {PERSON, "王^小明"},
    {CONSULTANT, "Wexler^Ottilie"},
    {STATION, "Fernbrook Valley Radiology Station 2"},  // longer than SH allows
    {STUDY_UID, "1.2.826.0.1.3680043.8.498.1"},
};

// Elements in the order they are numbered; the instance declares Latin-1.
void write_instance(const fs::path& path, E_TransferSyntax transfer_syntax, const std::string& person = PERSON) {
  // DCMTK keeps a data set sorted by tag, so the numbers follow tag order and not the order of
  // these calls: add_pixels runs last, yet its SOPClassUID becomes 2 and its Modality 4.
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  data.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");                           // 1
  data.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.1001");             // 3 (SOPClassUID 2)
  data.putAndInsertString(DCM_InstitutionName, "Klinik M\xFCller");                          // 5 (Modality 4)
  // The backslash separates two values of one element; only the first is a pseudonym, so the
  // second shows whether its neighbour is left alone.
  data.putAndInsertString(DCM_ConsultingPhysicianName, (CONSULTANT + "\\Quillan^Brask").c_str());  // 6
  data.putAndInsertString(DCM_StationName, STATION.c_str());                                 // 7
  DcmItem* item = nullptr;
  // Item number -2 tells DCMTK to append a new item, which item then points to; the data set keeps
  // ownership.
  data.findOrCreateSequenceItem(DCM_ProcedureCodeSequence, item, -2);                        // 8
  item->putAndInsertString(DCM_CodeValue, "");                                               // 9
  item->putAndInsertString(DCM_CodeMeaning, ("Scan for " + person).c_str());                 // 10
  data.putAndInsertString(DCM_PatientName, person.c_str());                                  // 11
  data.putAndInsertString(DCM_PatientID, "MRN-KEEP-77");                                     // 12
  data.putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "LARKSPAN TEST");                  // 13
  // Binary data that happens to spell a pseudonym must stay as it is. Its 20 bytes are an even
  // count, so no padding is added and the value read back can equal PERSON exactly.
  data.putAndInsertUint8Array(DcmTag(0x0011, 0x1010, EVR_OB), reinterpret_cast<const Uint8*>(PERSON.data()),
                              PERSON.size());                                                // 14
  data.putAndInsertString(DcmTag(0x0011, 0x1011, EVR_LO), (PERSON + " note").c_str());       // 15
  data.putAndInsertString(DCM_StudyInstanceUID, STUDY_UID.c_str());                          // 16
  testing::add_pixels(data);  // SOPClassUID, Modality, eight image attributes 17-24, PixelData 25
  // A failed assertion here returns from this helper only; the calling test still runs on.
  ASSERT_TRUE(file.saveFile(path.c_str(), transfer_syntax).good());
}

struct ReadBack {
  DcmFileFormat file;

  explicit ReadBack(const fs::path& path) {
    // GoogleTest's ASSERT macros cannot be used in a constructor, so an unreadable file is
    // reported by an exception.
    if (file.loadFile(path.c_str()).bad()) throw std::runtime_error("restored instance unreadable");
  }
  std::string text(const DcmTagKey& key, DcmItem* item = nullptr) {
    OFString value;
    (item != nullptr ? *item : *file.getDataset()).findAndGetOFStringArray(key, value);
    return std::string(value.c_str(), value.length());
  }
  std::string bytes(const DcmTagKey& key) {
    const Uint8* data = nullptr;
    unsigned long size = 0;
    file.getDataset()->findAndGetUint8Array(key, data, &size);
    return std::string(reinterpret_cast<const char*>(data), size);
  }
};

class DicomRestore : public ::testing::Test {
 protected:
  fs::path input() const { return folder_.path() / "result.dcm"; }
  fs::path output() const { return folder_.path() / "restored.dcm"; }

  TemporaryFolder folder_;
  FakeTextRestorer restorer_{ORIGINALS};
};

TEST_F(DicomRestore, PutsOriginalsBackAndLeavesEverythingElseAsItWas) {
  for (const E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_BigEndianExplicit}) {
    write_instance(input(), syntax);
    ReadBack before(input());
    restore_dicom(input(), output(), "results/result.dcm", restorer_);

    ReadBack after(output());
    DcmDataset& data = *after.file.getDataset();
    EXPECT_EQ(data.getOriginalXfer(), syntax);
    // The restored Chinese name has no form in Latin-1, so the whole instance moves to ISO_IR 192,
    // which is UTF-8.
    EXPECT_EQ(after.text(DCM_SpecificCharacterSet), "ISO_IR 192");
    EXPECT_EQ(after.text(DCM_PatientName), "王^小明");
    EXPECT_EQ(after.text(DCM_ConsultingPhysicianName), "Wexler^Ottilie\\Quillan^Brask");
    EXPECT_EQ(after.text(DCM_StationName), "Fernbrook Valley Radiology Station 2");
    EXPECT_EQ(after.text(DCM_StudyInstanceUID), "1.2.826.0.1.3680043.8.498.1");
    EXPECT_EQ(after.text(DcmTagKey(0x0011, 0x1011)), "王^小明 note");
    DcmItem* item = nullptr;
    // Must stop on failure: with item still null, text() would search the top level instead.
    ASSERT_TRUE(data.findAndGetSequenceItem(DCM_ProcedureCodeSequence, item, 0).good());
    EXPECT_EQ(after.text(DCM_CodeMeaning, item), "Scan for 王^小明");
    // Untouched values: decoded from Latin-1 into UTF-8, binary and pixel data byte for byte.
    EXPECT_EQ(after.text(DCM_InstitutionName), "Klinik Müller");
    EXPECT_EQ(after.text(DCM_PatientID), "MRN-KEEP-77");
    EXPECT_EQ(after.text(DCM_SOPInstanceUID), before.text(DCM_SOPInstanceUID));
    EXPECT_EQ(after.bytes(DcmTagKey(0x0011, 0x1010)), PERSON);
    EXPECT_EQ(after.bytes(DCM_PixelData), before.bytes(DCM_PixelData));
    EXPECT_EQ(after.text(DCM_Rows), before.text(DCM_Rows));
  }
}

// A result returned under ISO 2022 code extensions is read like any other: its own Japanese text
// decoded, the pseudonym restored, the whole written back in UTF-8.
TEST_F(DicomRestore, ReadsAResultUnderCodeExtensions) {
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  // The empty first value stands for the default repertoire, and the second allows escape
  // sequences to switch to JIS X 0208.
  data.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
  data.putAndInsertString(DCM_SOPClassUID, UID_BasicTextSRStorage);
  data.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.1001");
  data.putAndInsertString(DCM_InstitutionName, "\x1b$B;3ED\x1b(B Hospital");  // 山田 Hospital
  data.putAndInsertString(DCM_PatientName, PERSON.c_str());
  ASSERT_TRUE(file.saveFile(input().c_str(), EXS_LittleEndianExplicit).good());
  restore_dicom(input(), output(), "results/result.dcm", restorer_);
  ReadBack after(output());
  EXPECT_EQ(after.text(DCM_SpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(after.text(DCM_PatientName), "王^小明");
  EXPECT_EQ(after.text(DCM_InstitutionName), "山田 Hospital");
}

TEST_F(DicomRestore, NumbersEveryElementDepthFirst) {
  write_instance(input(), EXS_LittleEndianExplicit);
  restore_dicom(input(), output(), "results/result.dcm", restorer_);

  // The locator is the element number, its keyword and the one-based value position. Items get no
  // number of their own: the sequence is 8, its two elements are 9 and 10, and PatientName follows
  // as 11. The private element has no keyword, so its tag takes that place.
  EXPECT_EQ(restorer_.text_at("dicom:5/InstitutionName/value:1"), "Klinik Müller");
  EXPECT_EQ(restorer_.text_at("dicom:6/ConsultingPhysicianName/value:1"), CONSULTANT);
  EXPECT_EQ(restorer_.text_at("dicom:6/ConsultingPhysicianName/value:2"), "Quillan^Brask");
  EXPECT_EQ(restorer_.text_at("dicom:7/StationName/value:1"), STATION);
  EXPECT_EQ(restorer_.text_at("dicom:10/CodeMeaning/value:1"), "Scan for " + PERSON);
  EXPECT_EQ(restorer_.text_at("dicom:11/PatientName/value:1"), PERSON);
  EXPECT_EQ(restorer_.text_at("dicom:15/(0011,1011)/value:1"), PERSON + " note");
  EXPECT_EQ(restorer_.text_at("dicom:16/StudyInstanceUID/value:1"), STUDY_UID);
  EXPECT_EQ(restorer_.text_at("dicom:19/Rows/value:1"), std::nullopt);
  // Never passed: the character set (1), the sequence (8), the empty value (9), binary data (14),
  // numbers and pixel data (25); all of them counted.
  for (const FakeTextRestorer::Call& call : restorer_.calls) {
    // The trailing slash keeps dicom:1/ from matching dicom:10/ and the others that start with the
    // same digit.
    for (const std::string skipped : {"dicom:1/", "dicom:8/", "dicom:9/", "dicom:14/", "dicom:25/"}) {
      EXPECT_FALSE(call.locator.starts_with(skipped)) << call.locator;
    }
  }
}

TEST_F(DicomRestore, CopiesAnInstanceWithNothingToRestoreUnchanged) {
  write_instance(input(), EXS_LittleEndianExplicit, "Wexler^Ottilie");
  FakeTextRestorer nothing_known({});
  // Pseudonyms are still present in the instance, but the restorer knows none. Byte equality shows
  // that the file is then copied as it is and not re-encoded to UTF-8.
  restore_dicom(input(), output(), "results/result.dcm", nothing_known);
  EXPECT_EQ(testing::read_file(output()), testing::read_file(input()));
}

TEST_F(DicomRestore, RefusesFilesThatAreNotPart10Files) {
  testing::write_file(input(), "not DICOM at all, " + PERSON);
  EXPECT_THROW(restore_dicom(input(), output(), "r.dcm", restorer_), ParserSafetyError);

  // The same data set without preamble and file meta information.
  write_instance(folder_.path() / "full.dcm", EXS_LittleEndianExplicit);
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile((folder_.path() / "full.dcm").c_str()).good());
  // Saving the data set instead of the file object leaves out the preamble and the meta header, so
  // the elements are valid but their container is not accepted.
  ASSERT_TRUE(file.getDataset()->saveFile(input().c_str(), EXS_LittleEndianExplicit).good());
  EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { restore_dicom(input(), output(), "r.dcm", restorer_); }),
            "no DICOM file preamble");
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(restorer_.calls.empty());
}

}  // namespace
}  // namespace larkspan
