/*
 * Drives the DICOM adapter over files built in a project folder and judges what it stages. A
 * typical test writes a dataset through a fixture lambda, passes the file to the adapter, then
 * reloads the staged .dcm with DCMTK, has pydicom or dciodvfy read it as a second opinion, and
 * lets the residual scanner search it. Expected pseudonyms and UIDs come from the project's own
 * trace factory, so adapter and assertions have to share one project. Tests about painted pixels
 * build the adapter with a frame inspector, because without one a file with frames ends blocked.
 */
#include "larkspan/adapters/dicom/dicom_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "larkspan/adapters/dicom/dicom_attribute_rules.hpp"
#include "larkspan/dicom/dicom_identity_marks.hpp"
#include "larkspan/verify/residual_scanner.hpp"
#include "support/dicom_fixture.hpp"
#include "support/jpeg2000_fixture.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

// Sends one file through an adapter that has no frame inspector, so a dataset with decodable
// pixels comes back with OCR_ENGINE_FAILED. The context is made anew per call; what carries over
// between two calls is the project and the detector, which is how two files of a series get
// matching replacements. An absent selection stands for the complete set of entity types.
ArtifactResult run_dicom(TestProject& project, LiteralDetector& detector, const fs::path& source,
                         const std::string& id = "LK-F-ABCDEFGHIJKL",
                         std::optional<EntityTypeSet> selection = std::nullopt) {
  AdapterContext context = project.context(detector, selection);
  // The size is read from disk here, so the source must already be written: file_size throws if
  // the file is missing.
  const InventoryItem item{source, id, "hash", fs::file_size(source), FileKind::DICOM, source.extension().string()};
  DicomAdapter adapter;
  return adapter.process(context, item);
}

// Tells only whether the code occurs, not how often or where. Tests that depend on the number or
// order of issues walk the list themselves.
bool has_issue(const ArtifactResult& result, IssueCode code) {
  return std::any_of(result.issues.begin(), result.issues.end(), [code](const Issue& i) { return i.code == code; });
}

// The staged paths hold the trace sidecar as well as the instance, so the .dcm is picked by its
// extension. An empty optional means the adapter staged no instance, and has to be ruled out
// before the value is dereferenced.
std::optional<fs::path> dicom_output(const ArtifactResult& result) {
  for (const fs::path& path : result.staged_paths) {
    if (path.extension() == ".dcm") return path;
  }
  return std::nullopt;
}

// Debian's pydicom, sharing no code with the adapter, re-reads the outputs; the script prints
// one line per broken promise and "OK" at the end.
std::string pydicom_check(const std::vector<fs::path>& outputs, const std::vector<std::string>& originals,
                          const fs::path& scratch) {
  // Script, arguments and report have fixed names in the scratch folder, so a second call with the
  // same folder overwrites the files of the first.
  const fs::path script = scratch / "check.py";
  // The walk descends into sequences and sorts values into two groups. UIDs must start with 2.25.
  // and are pooled by keyword across the outputs, which is how a study UID that differs between
  // two files shows up; SOP class UIDs are exempt, as they name a kind of object and not an
  // instance. Other values become text, searched for the originals as substrings. The file meta
  // group lies outside the dataset and is checked separately.
  std::ofstream(script) << R"(import sys, json, warnings, pydicom
# A pseudonym longer than SH allows draws a length warning; lengths are not what this checks.
warnings.simplefilter("ignore")
args = json.loads(sys.argv[1])
problems = []
uids = {}
for path in args["outputs"]:
    ds = pydicom.dcmread(path)
    if ds.file_meta.TransferSyntaxUID != "1.2.840.10008.1.2.1": problems.append("syntax")
    if ds.file_meta.MediaStorageSOPInstanceUID != ds.SOPInstanceUID: problems.append("meta uid")
    if ds.get("PatientIdentityRemoved") != "YES": problems.append("identity flag")
    if not ds.get("DeidentificationMethod"): problems.append("method")
    text = []
    def walk(d):
        for e in d:
            if e.tag.is_private: problems.append("private " + str(e.tag))
            if 0x5000 <= e.tag.group <= 0x60FF and e.tag.group % 2 == 0: problems.append("overlay " + str(e.tag))
            if e.VR == "SQ":
                for item in e.value: walk(item)
            elif e.VR == "UI":
                if e.keyword.endswith("SOPClassUID"): continue
                if not str(e.value).startswith("2.25."): problems.append("uid " + e.keyword)
                uids.setdefault(e.keyword, set()).add(str(e.value))
            else:
                text.append(str(e.value))
    walk(ds)
    for original in args["originals"]:
        if any(original in t for t in text): problems.append("original " + original)
    if "StudyInstanceUID" in uids and len(uids["StudyInstanceUID"]) != 1: problems.append("study uid differs")
print("\n".join(problems + ["OK"]))
)";
  nlohmann::json arguments = {{"outputs", nlohmann::json::array()}, {"originals", originals}};
  for (const fs::path& output : outputs) arguments["outputs"].push_back(output.string());
  const fs::path report = scratch / "report.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the shell reads it.
  std::ofstream(scratch / "args.json") << arguments.dump();
  // The JSON goes in as a single argument: inside double quotes the shell does not split the
  // output of cat or interpret the quotes in it.
  const std::string command = "/usr/bin/python3 " + script.string() + " \"$(cat " + (scratch / "args.json").string() +
                              ")\" >" + report.string() + " 2>&1";
  // The exit status is not needed. Error output goes into the same report, so a Python traceback
  // makes the text differ from the expected "OK\n" and appears in the failure message.
  std::system(command.c_str());
  return testing::read_file(report);
}

// The detector is given no literals, so the changes checked here have to come from the attribute
// rules. Both files run under one project, whose key must turn their common study UID into the
// same new one.
TEST(DicomAdapter, DeidentifiesATwoInstanceSeriesConsistently) {
  TestProject project;
  LiteralDetector detector({});
  const fs::path first = project.folder.path() / "series" / "a.dcm";
  const fs::path second = project.folder.path() / "series" / "b.dcm";
  testing::write_dicom(first);
  // The second file differs in its instance UID and number only, which makes it another instance
  // of the same study.
  testing::write_dicom(second, [](DcmDataset& data) {
    data.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.1002");
    data.putAndInsertString(DCM_InstanceNumber, "2");
  });
  const ArtifactResult a = run_dicom(project, detector, first, "LK-F-AAAAAAAAAAAA");
  const ArtifactResult b = run_dicom(project, detector, second, "LK-F-BBBBBBBBBBBB");
  for (const ArtifactResult* result : {&a, &b}) {
    EXPECT_EQ(result->status, SafetyStatus::PASS);
    EXPECT_TRUE(result->issues.empty());
    // These counts match the elements that the coded-value test strips by hand: (0029,0010) and
    // (0029,1001) are private, (6000,0010) and (6000,0022) belong to an overlay.
    EXPECT_EQ(result->metadata["private_elements_removed"], 2);
    EXPECT_EQ(result->metadata["overlay_curve_elements_removed"], 2);
    EXPECT_EQ(result->metadata["pixel_data_present"], false);
  }
  // File names take the part of the id after "LK-F-", and the instance comes before its trace
  // file.
  EXPECT_EQ(a.safe_relative_paths,
            (std::vector<std::string>{"data/dicom/dicom_AAAAAAAAAAAA.dcm", "data/dicom/dicom_AAAAAAAAAAAA_trace.txt"}));

  // Both outputs go into one call because the script can compare study UIDs only among files of
  // the same run. The UID root in the list of originals is looked for in text values; UID
  // attributes are held to the 2.25. prefix instead.
  const std::string report = pydicom_check({*dicom_output(a), *dicom_output(b)},
                                           {"Wexler", "Ottilie", "MRN7723401", "19480302", "Fernbrook", "Quillan",
                                            "FVHCT02", "1.2.826.0.1.3680043.8.498"},
                                           project.folder.path());
  EXPECT_EQ(report, "OK\n");

  // Dates shift by the patient's offset and keep their form; ages above 89 are capped.
  DcmFileFormat out;
  ASSERT_TRUE(out.loadFile(dicom_output(a)->c_str()).good());
  OFString date, age, uid;
  out.getDataset()->findAndGetOFString(DCM_StudyDate, date);
  out.getDataset()->findAndGetOFString(DCM_PatientAge, age);
  out.getDataset()->findAndGetOFString(DCM_StudyInstanceUID, uid);
  // The size of the shift is not pinned down. What must hold is the eight-digit form, a value
  // other than the source's 20200115, and an entry for the new date among the approved shifted
  // dates.
  EXPECT_EQ(date.length(), 8u);
  EXPECT_NE(date, "20200115");
  // The source says 095Y; 95 is above 89, so it becomes 090Y.
  EXPECT_EQ(age, "090Y");
  // The new UID is a function of the project key and the original UID alone, so instances
  // processed separately still agree on their study.
  EXPECT_EQ(uid.c_str(), project_scoped_uid(project.trace_factory.project_key(), "1.2.826.0.1.3680043.8.498.1"));
  EXPECT_NE(std::find(a.approved_shifted_dates.begin(), a.approved_shifted_dates.end(), date.c_str()),
            a.approved_shifted_dates.end());

  // The sidecar lists every changed value behind its trace, the instance line first.
  const std::string sidecar = testing::read_file(a.staged_paths[1]);
  // A search that may start only at position 0 is a prefix test: the result is 0 for a match and
  // npos otherwise.
  EXPECT_EQ(sidecar.rfind("[TraceID:", 0), 0u);
  EXPECT_NE(sidecar.find("] DICOM instance LK-F-AAAAAAAAAAAA\n"), std::string::npos);
  EXPECT_NE(sidecar.find("] StudyDate: " + std::string(date.c_str()) + "\n"), std::string::npos);
  // The pseudonym is made from the whole stored value, caret included, not from the family and
  // given names separately.
  EXPECT_NE(sidecar.find("] PatientName: " + project.trace_factory.pseudonym(EntityType::PERSON, "Wexler^Ottilie")),
            std::string::npos);
  EXPECT_EQ(sidecar.find("Wexler"), std::string::npos);

  // The independent scan finds nothing to hold back.
  ResidualIntegrityScanner scanner(detector);
  // The scanner writes to the result it is given (the coded-value test reads after_counts from
  // it), so the const result is copied first.
  ArtifactResult verified = a;
  EXPECT_TRUE(scanner.verify(verified).empty());
}

// With PATIENT_ID as the one selected type, the ID is replaced while the name, the study UID and
// the age of 95 stay as they were. The output must therefore not claim complete removal: its flag
// reads NO and its method text is the one for a partial selection.
TEST(DicomAdapter, PartialSelectionKeepsWhatWasNotChosenAndSaysSo) {
  TestProject project;
  LiteralDetector detector({});
  const fs::path source = project.folder.path() / "a.dcm";
  testing::write_dicom(source);
  const ArtifactResult result =
      run_dicom(project, detector, source, "LK-F-ABCDEFGHIJKL", EntityTypeSet{EntityType::PATIENT_ID});
  ASSERT_TRUE(dicom_output(result));
  DcmFileFormat out;
  ASSERT_TRUE(out.loadFile(dicom_output(result)->c_str()).good());
  OFString name, id, flag, method, uid, age;
  DcmDataset& data = *out.getDataset();
  data.findAndGetOFString(DCM_PatientName, name);
  data.findAndGetOFString(DCM_PatientID, id);
  data.findAndGetOFString(DCM_PatientIdentityRemoved, flag);
  data.findAndGetOFString(DCM_DeidentificationMethod, method);
  data.findAndGetOFString(DCM_StudyInstanceUID, uid);
  data.findAndGetOFString(DCM_PatientAge, age);
  EXPECT_EQ(name, "Wexler^Ottilie");
  EXPECT_EQ(id.c_str(), project.trace_factory.pseudonym(EntityType::PATIENT_ID, "MRN7723401"));
  EXPECT_EQ(flag, "NO");
  EXPECT_EQ(method.c_str(), DEIDENTIFICATION_METHOD_SELECTED);
  EXPECT_EQ(uid, "1.2.826.0.1.3680043.8.498.1");
  // The cap on ages follows the selection too: the same value becomes 090Y in a complete run.
  EXPECT_EQ(age, "095Y");
  // The scanner gets the same selection as the adapter, and so accepts both the NO flag and what
  // was deliberately kept.
  ResidualIntegrityScanner scanner(detector, EntityTypeSet{EntityType::PATIENT_ID});
  ArtifactResult verified = result;
  EXPECT_TRUE(scanner.verify(verified).empty());
  // A scanner that expects the complete selection sees the flag as missing.
  ResidualIntegrityScanner strict(detector);
  const std::vector<Issue> issues = strict.verify(verified);
  // The flag is the sole complaint, although the name is still readable in the file: this detector
  // was given no literals to find it by.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues.front().code, IssueCode::DICOM_IDENTITY_FLAG_MISSING);
}

// The detector's literal is UTF-8 while the file holds GB18030 bytes, so the name can match only
// after the adapter has decoded the values using the declared character set.
TEST(DicomAdapter, FindsAndReplacesAChineseNameInAGb18030Instance) {
  TestProject project;
  LiteralDetector detector({{"张伟明", EntityType::PERSON}});
  const fs::path source = project.folder.path() / "cn.dcm";
  const std::string name_gb18030 = "\xD5\xC5\xCE\xB0\xC3\xF7";     // 张伟明
  // Each character takes two bytes here, so the six bytes of the name follow the four of the first
  // two characters. Replacing it has to leave the characters on both sides whole.
  const std::string note_gb18030 = "\xBB\xBC\xD5\xDF\xD5\xC5\xCE\xB0\xC3\xF7\xB8\xB4\xB2\xE9";  // 患者张伟明复查
  testing::write_dicom(source, [&](DcmDataset& data) {
    data.putAndInsertString(DCM_SpecificCharacterSet, "GB18030");
    data.putAndInsertString(DCM_PatientName, name_gb18030.c_str());
    data.putAndInsertString(DCM_StudyDescription, note_gb18030.c_str());
  });
  const ArtifactResult result = run_dicom(project, detector, source);
  EXPECT_EQ(result.status, SafetyStatus::PASS);
  ASSERT_TRUE(dicom_output(result));
  const std::string pseudonym = project.trace_factory.pseudonym(EntityType::PERSON, "张伟明");
  const fs::path script = project.folder.path() / "cn.py";
  std::ofstream(script) << "import sys, pydicom\nds = pydicom.dcmread(sys.argv[1])\n"
                           "print(ds.SpecificCharacterSet, str(ds.PatientName), ds.StudyDescription)\n";
  const fs::path report = project.folder.path() / "cn.txt";
  std::system(("/usr/bin/python3 " + script.string() + " " + dicom_output(result)->string() + " >" + report.string() +
               " 2>&1").c_str());
  // The script prints three values with a space between them. The character set must now read
  // ISO_IR 192, which is UTF-8, and the description must keep its first two and last two
  // characters around the pseudonym.
  EXPECT_EQ(testing::read_file(report), "ISO_IR 192 " + pseudonym + " 患者" + pseudonym + "复查\n");
  // One hit in the patient name and one inside the description; they share a pseudonym but count
  // separately.
  EXPECT_EQ(result.entity_counts.at("PERSON"), 2);
}

// Names under ISO 2022 code extensions (Japanese kanji and kana, Korean hangul) are found once
// decoded and written back in UTF-8; pydicom reads the pseudonyms where the names were.
TEST(DicomAdapter, FindsAndReplacesNamesUnderCodeExtensions) {
  // A name in three forms: the character sets it is declared under, its raw bytes, and the UTF-8
  // text the detector is to match once those bytes are decoded.
  struct Case {
    const char* character_set;
    std::string name;  // as the file holds it
    std::string decoded;
  };
  // A leading backslash leaves the first character set empty, which stands for the default
  // repertoire. Escape sequences switch sets inside the value: in the first case \x1b$B starts
  // kanji and \x1b(B returns to ASCII before the caret, so the delimiter is read as one. The
  // Korean value repeats its escape after the caret because the delimiter resets the active set.
  // The second case starts from half-width katakana, with no escape needed for it.
  const std::vector<Case> cases = {
      {"\\ISO 2022 IR 87", "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B", "Yamada^Tarou=山田^太郎"},
      {"ISO 2022 IR 13\\ISO 2022 IR 87", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J",
       "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎"},
      {"\\ISO 2022 IR 149", "Hong^Gildong=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf", "Hong^Gildong=홍^길동"},
  };
  // Each case gets a project of its own, so the pseudonyms and the fixed file names of one do not
  // reach into the next.
  for (const Case& c : cases) {
    TestProject project;
    LiteralDetector detector({{c.decoded, EntityType::PERSON}});
    const fs::path source = project.folder.path() / "jp.dcm";
    testing::write_dicom(source, [&](DcmDataset& data) {
      data.putAndInsertString(DCM_SpecificCharacterSet, c.character_set);
      data.putAndInsertString(DCM_PatientName, c.name.c_str());
    });
    const ArtifactResult result = run_dicom(project, detector, source);
    EXPECT_EQ(result.status, SafetyStatus::PASS) << c.character_set;
    ASSERT_TRUE(dicom_output(result)) << c.character_set;
    // The literal covers the whole value with its component groups, so a single pseudonym takes
    // the place of everything, and no caret or equals sign may be left in the output.
    const std::string pseudonym = project.trace_factory.pseudonym(EntityType::PERSON, c.decoded);
    const fs::path script = project.folder.path() / "jp.py";
    std::ofstream(script) << "import sys, pydicom\nds = pydicom.dcmread(sys.argv[1])\n"
                             "print(ds.SpecificCharacterSet, str(ds.PatientName))\n";
    const fs::path report = project.folder.path() / "jp.txt";
    std::system(("/usr/bin/python3 " + script.string() + " " + dicom_output(result)->string() + " >" +
                 report.string() + " 2>&1").c_str());
    EXPECT_EQ(testing::read_file(report), "ISO_IR 192 " + pseudonym + "\n") << c.character_set;
  }
}

// A detector that takes the encoding's name (UTF-8 once read) for a person must not replace it: the
// instance would name an encoding that does not exist, and nothing could read it back.
TEST(DicomAdapter, TheCharacterSetIsNeverReplacedWhateverTheDetectorSays) {
  TestProject project;
  // ISO_IR 192 is not in the source, which declares ISO_IR 100. It appears once the text has been
  // converted, so this literal can hit only the value the adapter itself puts there.
  LiteralDetector detector({{"ISO_IR 192", EntityType::PERSON}, {"Ellison", EntityType::PERSON}});
  const fs::path source = project.folder.path() / "latin1.dcm";
  testing::write_dicom(source, [&](DcmDataset& data) {
    data.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    data.putAndInsertString(DCM_StudyDescription, "Follow-up for Ellison");
  });
  const ArtifactResult result = run_dicom(project, detector, source);
  EXPECT_EQ(result.status, SafetyStatus::PASS);
  ASSERT_TRUE(dicom_output(result));
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(dicom_output(result)->c_str()).good());
  OFString charset;
  // The array form returns the values joined by backslashes, so a second character set next to the
  // expected one would fail the comparison.
  written.getDataset()->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
  EXPECT_EQ(std::string(charset.c_str()), "ISO_IR 192");
  // The scan uses the same detector and would report the character set as a person if it did not
  // leave that attribute out as well.
  ResidualIntegrityScanner scanner(detector);
  ArtifactResult verified = result;
  EXPECT_TRUE(scanner.verify(verified).empty());
}

// Code strings and the codes of coded entries are words of the standard, which the model reads as
// names when it sees them alone; they keep their value unless a rule-found identifier is in them,
// and the scan of the output treats them alike. Text outside the code repertoire is text.
TEST(DicomAdapter, CodedValuesAreCheckedOnlyForWhatRulesFind) {
  TestProject project;
  // The first two literals play the part of a model misreading standard terms as a person and an
  // address, and these must be ignored in coded values. MRN4410 is of a type that rules find, so
  // it counts even there. The last two are real names placed in text.
  LiteralDetector detector({{"ORIGINAL", EntityType::PERSON},
                            {"DCM", EntityType::ADDRESS},
                            {"MRN4410", EntityType::PATIENT_ID},
                            {"Wexler", EntityType::PERSON},
                            {"Ottilie", EntityType::PERSON}});
  const fs::path source = project.folder.path() / "coded.dcm";
  testing::write_dicom(source, [](DcmDataset& data) {
    data.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
    data.putAndInsertString(DCM_ConversionType, "MRN4410");       // conforming, but a record number
    data.putAndInsertString(DCM_BodyPartExamined, "Wexler ward");  // lower case: not a code string
    DcmItem* code = nullptr;
    // Item number -2 makes DCMTK append a new item. The dataset owns it, so the pointer is not
    // freed here.
    data.findOrCreateSequenceItem(DCM_ProcedureCodeSequence, code, -2);
    code->putAndInsertString(DCM_CodeValue, "ORIGINAL");
    code->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
    // The meaning of a code is readable text, unlike the code value and scheme above it, and goes
    // through full detection.
    code->putAndInsertString(DCM_CodeMeaning, "Ottilie");
  });
  const ArtifactResult result = run_dicom(project, detector, source);
  ASSERT_TRUE(dicom_output(result));
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(dicom_output(result)->c_str()).good());
  DcmDataset& data = *written.getDataset();
  // Reads the values joined by backslashes: findAndGetOFString would return just ORIGINAL for the
  // image type. An absent attribute gives an empty string, which fails the checks that expect a
  // value.
  const auto value = [](DcmItem& item, const DcmTagKey& key) {
    OFString text;
    item.findAndGetOFStringArray(key, text);
    return std::string(text.c_str());
  };
  EXPECT_EQ(value(data, DCM_ImageType), "ORIGINAL\\PRIMARY");
  // The record number consists of characters a code string may hold, so form alone would protect
  // it. It is replaced because a rule-found type matched.
  EXPECT_TRUE(value(data, DCM_ConversionType).starts_with("LK_PATIENT_")) << value(data, DCM_ConversionType);
  // The attribute is a code string by type, but the lower-case letters fall outside that
  // repertoire, so the value is treated as text and the name in it goes.
  EXPECT_EQ(value(data, DCM_BodyPartExamined).find("Wexler"), std::string::npos);
  DcmItem* code = nullptr;
  ASSERT_TRUE(data.findAndGetSequenceItem(DCM_ProcedureCodeSequence, code, 0).good());
  EXPECT_EQ(value(*code, DCM_CodeValue), "ORIGINAL");
  EXPECT_EQ(value(*code, DCM_CodingSchemeDesignator), "DCM");
  EXPECT_TRUE(value(*code, DCM_CodeMeaning).starts_with("LK_PERSON_"));
  ResidualIntegrityScanner scanner(detector);
  ArtifactResult verified = result;
  EXPECT_TRUE(scanner.verify(verified).empty());

  // The scan looks for rule-found types in a coded value, and for everything elsewhere.
  const fs::path planted = project.folder.path() / "planted.dcm";
  // This file goes to the scanner without passing through the adapter. Private data, the overlay
  // and the identifying attributes of the fixture are removed by hand and the flag is set to YES,
  // so that the planted values are what is left to find.
  testing::write_dicom(planted, [](DcmDataset& data) {
    // The two flags ask for every occurrence, including those nested inside sequences.
    data.findAndDeleteElement(DcmTagKey(0x0029, 0x0010), OFTrue, OFTrue);
    data.findAndDeleteElement(DcmTagKey(0x0029, 0x1001), OFTrue, OFTrue);
    data.findAndDeleteElement(DcmTagKey(0x6000, 0x0010));
    data.findAndDeleteElement(DcmTagKey(0x6000, 0x0022));
    data.findAndDeleteElement(DCM_PatientName);
    data.findAndDeleteElement(DCM_PatientID);
    data.findAndDeleteElement(DCM_InstitutionName);
    data.findAndDeleteElement(DCM_ReferringPhysicianName);
    data.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
    data.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
    data.putAndInsertString(DCM_ConversionType, "MRN4410");
    data.putAndInsertString(DCM_BodyPartExamined, "Wexler ward");
  });
  // A result made by hand, with just the source id and the staged path set. Nothing else is
  // claimed about the file.
  ArtifactResult planted_result;
  planted_result.source_file_id = "LK-F-ABCDEFGHIJKL";
  planted_result.staged_paths = {planted};
  std::vector<std::string> flagged;
  for (const Issue& issue : scanner.verify(planted_result)) {
    // Issues with other codes are passed over, so the count below covers detected values alone.
    if (issue.code == IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED) flagged.push_back(issue.locator.at("surface"));
  }
  // Two surfaces are expected: the conversion type with its record number and the body part with
  // its name. ORIGINAL in the image type is also a PERSON literal but sits in a coded value, which
  // is why PERSON counts 1 below and not 2.
  EXPECT_EQ(flagged.size(), 2u) << ::testing::PrintToString(flagged);
  EXPECT_EQ(planted_result.after_counts.at("PATIENT_ID"), 1);
  EXPECT_EQ(planted_result.after_counts.at("PERSON"), 1);
  EXPECT_EQ(planted_result.after_counts.count("ADDRESS"), 0u);
}

// Every case writes a file under a given name and must end BLOCKED with its own issue code among
// the results. The damaged ones start from the bytes of a valid fixture, so a failure can be put
// down to the one thing changed.
TEST(DicomAdapter, BadInputEndsInItsNamedIssueWithoutADicomOutput) {
  TestProject project;
  const fs::path folder = project.folder.path() / "bad";
  std::string valid;
  {
    testing::write_dicom(folder / "valid.dcm");
    valid = testing::read_file(folder / "valid.dcm");
  }
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    IssueCode code;
  };
  // The inner lambda keeps its own copy of the content, because it runs long after the parameter
  // of the outer one is gone.
  const auto bytes = [](std::string content) {
    return [content](const fs::path& path) { testing::write_file(path, content); };
  };
  std::string overrun = valid;
  // The Patient's Name value length (explicit VR, two-byte length) raised far past the file end.
  const std::size_t name_at = overrun.find(std::string("\x10\x00\x10\x00PN", 6));
  ASSERT_NE(name_at, std::string::npos);
  // Four tag bytes and two for the representation put the length at offset 6, low byte first: F0
  // 7F reads as 0x7FF0, or 32752 bytes.
  overrun[name_at + 6] = '\xF0';
  overrun[name_at + 7] = '\x7F';
  // The DICOMDIR case holds perfectly valid bytes and is refused for its file name. Dropping 128
  // bytes takes away the preamble, so the file starts at the DICM mark. The 1025 frames are one
  // pixel each, which passes the frame limit with a small file. The two cases with ordinary pixels
  // do decode and stop only because no inspector is set.
  const std::vector<Case> cases = {
      {"truncated.dcm", bytes(valid.substr(0, valid.size() - 40)), IssueCode::DICOM_PARSE_FAILED},
      {"overrun.dcm", bytes(overrun), IssueCode::DICOM_PARSE_FAILED},
      {"DICOMDIR", bytes(valid), IssueCode::DICOMDIR_REQUIRES_SERIES_FOLDER},
      {"notes.dcm", bytes("Patient Wexler, MRN7723401\n"), IssueCode::DICOM_PARSE_FAILED},
      {"no_preamble.dcm", bytes(valid.substr(128)), IssueCode::DICOM_PARSE_FAILED},
      {"frames.dcm", [](const fs::path& p) { testing::write_dicom(p, [](DcmDataset& d) { testing::add_pixels(d, 1025, 1, 1); }); },
       IssueCode::DICOM_FRAME_LIMIT_EXCEEDED},
      {"deep.dcm",
       [](const fs::path& p) {
         // Each turn adds a content sequence with one item inside the previous item, so the name
         // ends up a hundred levels down, where a parser that limits its depth never reaches it.
         testing::write_dicom(p, [](DcmDataset& d) {
           DcmItem* item = &d;
           for (int depth = 0; depth < 100; ++depth) {
             DcmItem* child = nullptr;
             item->findOrCreateSequenceItem(DCM_ContentSequence, child, -2);
             item = child;
           }
           item->putAndInsertString(DCM_TextValue, "Wexler");
         });
       },
       IssueCode::DICOM_PARSE_FAILED},
      {"pixels.dcm", [](const fs::path& p) { testing::write_dicom(p, [](DcmDataset& d) { testing::add_pixels(d, 2); }); },
       IssueCode::OCR_ENGINE_FAILED},
      {"bigendian.dcm",
       [](const fs::path& p) { testing::write_dicom(p, [](DcmDataset& d) { testing::add_pixels(d); }, EXS_BigEndianExplicit); },
       IssueCode::OCR_ENGINE_FAILED},
  };
  for (const Case& c : cases) {
    const fs::path source = folder / c.name;
    c.make(source);
    LiteralDetector detector({});
    const ArtifactResult result = run_dicom(project, detector, source);
    EXPECT_TRUE(has_issue(result, c.code)) << c.name;
    EXPECT_EQ(result.status, SafetyStatus::BLOCKED) << c.name;
    // A blocked file's outputs are withheld by the driver; nothing unverified may be marked safe.
    for (const Issue& issue : result.issues) EXPECT_EQ(issue.technical_detail.value_or("").find("Wexler"), std::string::npos);
  }
}

// Without an inspector the frames can be decoded but not checked, so the file has to be blocked
// even though its pixels are readable.
TEST(DicomAdapter, DecodedFramesFailClosedFrameByFrameUntilPixelsCanBeInspected) {
  TestProject project;
  LiteralDetector detector({});
  const fs::path source = project.folder.path() / "px.dcm";
  testing::write_dicom(source, [](DcmDataset& d) { testing::add_pixels(d, 3); });
  const ArtifactResult result = run_dicom(project, detector, source);
  EXPECT_EQ(result.status, SafetyStatus::BLOCKED);
  std::vector<Json> frames;
  for (const Issue& issue : result.issues) {
    if (issue.code == IssueCode::OCR_ENGINE_FAILED) frames.push_back(issue.locator);
  }
  // The comparison is exact: one issue per frame, in frame order, numbered from 1 under both keys.
  // A single issue for the whole file would fail.
  EXPECT_EQ(frames, (std::vector<Json>{Json{{"dicom_frame", 1}, {"frame", 1}}, Json{{"dicom_frame", 2}, {"frame", 2}},
                                       Json{{"dicom_frame", 3}, {"frame", 3}}}));
  EXPECT_EQ(result.metadata["pixel_data_present"], true);
  // Decoded and written uncompressed for the painting to come; the scanner independently refuses
  // pixels it cannot inspect.
  ASSERT_TRUE(dicom_output(result));
  ResidualIntegrityScanner scanner(detector);
  ArtifactResult verified = result;
  const std::vector<Issue> issues = scanner.verify(verified);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues.front().code, IssueCode::OUTPUT_DICOM_PIXEL_REOPEN_FAILED);

  // A compressed syntax nothing here decodes.
  const fs::path j2k = project.folder.path() / "j2k.dcm";
  testing::write_dicom(j2k, [](DcmDataset& d) {
    testing::add_pixels(d);
    // The fixture's call stays for the attributes that describe the image. Its plain pixel data is
    // then taken out to make room for an encapsulated element.
    d.findAndDeleteElement(DCM_PixelData);
    DcmPixelData* pixels = new DcmPixelData(DCM_PixelData);
    DcmPixelSequence* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    // The first item of an encapsulated sequence is the offset table. It may be empty, but must be
    // there, or the first fragment would be taken for it.
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    DcmPixelItem* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    // Eight bytes are far too few to carry a frame, so decoding has to fail.
    const Uint8 junk[8] = {0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0};
    fragment->putUint8Array(junk, sizeof junk);
    sequence->insert(fragment);
    // From here on the pixel element owns the sequence, and after the insert below the dataset
    // owns the element. That is why nothing allocated here is deleted.
    pixels->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
    d.insert(pixels);
  }, EXS_JPEG2000LosslessOnly);
  const ArtifactResult undecodable = run_dicom(project, detector, j2k);
  EXPECT_TRUE(has_issue(undecodable, IssueCode::DICOM_PIXEL_DECODE_FAILED));
  EXPECT_EQ(undecodable.status, SafetyStatus::BLOCKED);
  // Unlike frames that decode and merely lack an inspector, pixels that cannot be decoded leave no
  // staged instance.
  EXPECT_FALSE(dicom_output(undecodable));
}

// The inspector sees each frame's preview and its boxes are filled, in the written pixel data,
// with the frame's smallest stored value; nothing else of the pixels changes.
TEST(DicomAdapter, InspectedFramesArePaintedWithTheirSmallestValue) {
  TestProject project;
  LiteralDetector detector({});
  // One entry per inspector call, so the test can check afterwards what the adapter passed and in
  // which order.
  struct Seen {
    std::int64_t frame;
    int rows;
    int columns;
    bool faces;
  };
  std::vector<Seen> seen;
  // The inspector receives a three-channel 8-bit preview and a frame number counted from 1, and
  // returns boxes in pixel coordinates. They read as left, top, right, bottom with the last two
  // exclusive: {1, 0, 3, 2} covers columns 1 and 2 of rows 0 and 1. Frame 1 gets no box and must
  // come out untouched.
  const DicomFrameInspector inspector = [&seen](ArtifactSession&, const cv::Mat& preview, std::int64_t frame,
                                                 bool faces) {
    seen.push_back({frame, preview.rows, preview.cols, faces});
    EXPECT_EQ(preview.type(), CV_8UC3);
    return frame == 2 ? std::vector<Rectangle>{{1, 0, 3, 2}} : std::vector<Rectangle>{};
  };
  const fs::path source = project.folder.path() / "ct.dcm";
  testing::write_dicom(source, [](DcmDataset& d) {
    testing::add_pixels(d, 2, 4, 4);
    d.putAndInsertString(DCM_Modality, "CT");
    // The source admits to burned-in text; once the frames have been inspected and painted, the
    // output has to say NO.
    d.putAndInsertString(DCM_BurnedInAnnotation, "YES");
    // Frame 2 counts up from 10 so its smallest value is known.
    Uint8 pixels[32];
    // Frame 2 occupies indices 16 to 31, so its samples run from 26 to 41 and 26 is the value to
    // paint with.
    for (int i = 0; i < 32; ++i) pixels[i] = static_cast<Uint8>(i < 16 ? 200 : 10 + i);
    d.putAndInsertUint8Array(DCM_PixelData, pixels, sizeof pixels);
  });
  const InventoryItem item{source, "LK-F-ABCDEFGHIJKL", "hash", fs::file_size(source), FileKind::DICOM, ".dcm"};
  AdapterContext context = project.context(detector);
  // Built directly and not through run_dicom, which has no way to pass an inspector.
  const ArtifactResult result = DicomAdapter(inspector).process(context, item);
  EXPECT_EQ(result.status, SafetyStatus::PASS) << ::testing::PrintToString(result.issues.size());
  // This has to stop the test on failure, because the second entry is indexed right after.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].frame, 2);
  EXPECT_EQ(seen[1].rows, 4);
  EXPECT_EQ(seen[1].columns, 4);
  EXPECT_FALSE(seen[1].faces);  // never in CT pixels
  EXPECT_EQ(result.metadata["pixel_redacted"], true);

  ASSERT_TRUE(dicom_output(result));
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(dicom_output(result)->c_str()).good());
  DcmDataset& data = *written.getDataset();
  const Uint8* out = nullptr;
  unsigned long length = 0;
  ASSERT_TRUE(data.findAndGetUint8Array(DCM_PixelData, out, &length).good());
  ASSERT_EQ(length, 32u);
  for (int i = 0; i < 32; ++i) {
    // Taking the index modulo 16 gives the position within its frame, at four samples per row.
    // Index 17 is row 0, column 1 and becomes 26; index 19 is column 3, outside the box, and stays
    // 29; index 24 is row 2 and stays 34.
    const int row = (i % 16) / 4, column = i % 4;
    const bool painted = i >= 16 && row < 2 && column >= 1 && column < 3;
    EXPECT_EQ(out[i], painted ? 26 : (i < 16 ? 200 : 10 + i)) << i;
  }
  OFString burned, frames;
  data.findAndGetOFString(DCM_BurnedInAnnotation, burned);
  data.findAndGetOFString(DCM_NumberOfFrames, frames);
  EXPECT_EQ(std::string(burned.c_str()), "NO");
  EXPECT_EQ(std::string(frames.c_str()), "2");
}

// Segmentations store one bit per sample and dose grids unsigned 32-bit samples: both are
// inspected and painted like the rest, and the bits stay packed in the output.
TEST(DicomAdapter, OneBitAndThirtyTwoBitFramesAreInspectedAndPainted) {
  TestProject project;
  LiteralDetector detector({});
  const DicomFrameInspector inspector = [](ArtifactSession&, const cv::Mat& preview, std::int64_t frame, bool) {
    EXPECT_EQ(preview.type(), CV_8UC3);
    return frame == 2 ? std::vector<Rectangle>{{0, 0, 4, 1}} : std::vector<Rectangle>{};
  };
  // Writes two 4 by 4 frames at the given depth and processes them. The fixture call supplies the
  // geometry; the depth attributes and the samples are then overwritten together, since they must
  // agree: the high bit is one below the bits stored, and the byte count has to fit 32 samples.
  const auto run = [&](const char* name, Uint16 bits, const std::vector<Uint8>& pixels) {
    const fs::path source = project.folder.path() / name;
    testing::write_dicom(source, [&](DcmDataset& d) {
      testing::add_pixels(d, 2, 4, 4);
      d.putAndInsertUint16(DCM_BitsAllocated, bits);
      d.putAndInsertUint16(DCM_BitsStored, bits);
      d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits - 1));
      if (bits == 32) {
        // The samples are handed over as 16-bit words, so the count is half the number of bytes:
        // 128 bytes make 64 words.
        d.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()), pixels.size() / 2);
      } else {
        d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
      }
    });
    const InventoryItem item{source, "LK-F-ABCDEFGHIJKL", "hash", fs::file_size(source), FileKind::DICOM, ".dcm"};
    AdapterContext context = project.context(detector);
    return DicomAdapter(inspector).process(context, item);
  };
  const auto written_pixels = [](const ArtifactResult& result) {
    DcmFileFormat written;
    EXPECT_TRUE(written.loadFile(dicom_output(result)->c_str()).good());
    const Uint8* out = nullptr;
    unsigned long length = 0;
    EXPECT_TRUE(written.getDataset()->findAndGetUint8Array(DCM_PixelData, out, &length).good());
    // The pointer leads into the dataset, which ends with this lambda, so the bytes are copied
    // out. Callers must have made sure that an output exists.
    return std::vector<Uint8>(out, out + length);
  };

  // One bit: frame 2 set but for its last sample, so its first row is cleared to 0.
  const ArtifactResult mask = run("seg.dcm", 1, {0x00, 0x00, 0xff, 0x7f});
  ASSERT_EQ(mask.status, SafetyStatus::PASS);
  ASSERT_TRUE(dicom_output(mask));
  // Samples are packed from the lowest bit up, so the first row of frame 2 is the low half of its
  // first byte, and 0xff turns into 0xf0.
  EXPECT_EQ(written_pixels(mask), (std::vector<Uint8>{0x00, 0x00, 0xf0, 0x7f}));

  std::vector<Uint8> dose(2 * 16 * 4, 0);
  // Only the lowest byte of each four-byte little-endian sample is set.
  for (std::size_t i = 0; i < 32; ++i) dose[i * 4] = static_cast<Uint8>(i + 1);  // 1..32, frame 2 from 17
  const ArtifactResult grid = run("dose.dcm", 32, dose);
  ASSERT_EQ(grid.status, SafetyStatus::PASS);
  const std::vector<Uint8> painted = written_pixels(grid);
  ASSERT_EQ(painted.size(), dose.size());
  for (std::size_t i = 0; i < 32; ++i) {
    // The box covers the first row of frame 2, indices 16 to 19. Their values 17 to 20 all become
    // 17, the smallest in that frame; index 20 keeps 21.
    EXPECT_EQ(painted[i * 4], i >= 16 && i < 20 ? 17 : i + 1) << i;
  }

  // The same dose grid stored big-endian keeps its values (read as 16-bit words, each sample's
  // halves come out swapped unless put back).
  const fs::path corpus = testing::corpus_path() / "dicom_pydicom_testfiles/src/pydicom/data/test_files";
  // This part needs the third-party corpus and is passed over where the files are not present.
  if (fs::exists(corpus / "rtdose_expb.dcm")) {
    std::vector<std::vector<Uint8>> grids;
    for (const char* name : {"rtdose.dcm", "rtdose_expb.dcm"}) {
      TestProject own;
      AdapterContext context = own.context(detector);
      const InventoryItem item{corpus / name, "LK-F-ABCDEFGHIJKL", "hash", fs::file_size(corpus / name),
                               FileKind::DICOM, ".dcm"};
      const ArtifactResult result = DicomAdapter(inspector).process(context, item);
      ASSERT_TRUE(dicom_output(result)) << name;
      grids.push_back(written_pixels(result));
    }
    // Both outputs are written in the same byte order, whatever the source used, so the raw bytes
    // can be compared directly.
    EXPECT_EQ(grids[0], grids[1]);
  }

  // Index 3 is the top byte of the first sample, which turns from 1 into 0x80000001, or
  // 2147483649.
  dose[3] = 0x80;  // a sample above 2^31 - 1: held, not misread as negative
  const ArtifactResult huge = run("huge.dcm", 32, dose);
  EXPECT_EQ(huge.status, SafetyStatus::BLOCKED);
  EXPECT_TRUE(has_issue(huge, IssueCode::DICOM_PIXEL_DECODE_FAILED));
  EXPECT_FALSE(dicom_output(huge));
}

// JPEG 2000 frames, which DCMTK as packaged cannot decode, are decoded and painted like the rest;
// a frame whose codestream disagrees with the declared size fails closed.
TEST(DicomAdapter, Jpeg2000FramesAreDecodedAndPainted) {
  TestProject project;
  LiteralDetector detector({});
  const DicomFrameInspector inspector = [](ArtifactSession&, const cv::Mat&, std::int64_t frame, bool) {
    return frame == 1 ? std::vector<Rectangle>{{0, 0, 2, 1}} : std::vector<Rectangle>{};
  };
  // The declared column count goes into the attributes only, while the coded image is 4 by 4 in
  // every case. Passing 4 gives a consistent file and 5 gives one whose codestream contradicts its
  // header.
  const auto write_j2k = [](const fs::path& path, int frames, Uint16 declared_columns) {
    testing::write_dicom(path, [&](DcmDataset& d) {
      testing::add_pixels(d, frames, 4, declared_columns);
      d.putAndInsertUint16(DCM_BitsAllocated, 16);
      d.putAndInsertUint16(DCM_BitsStored, 12);
      d.putAndInsertUint16(DCM_HighBit, 11);
      d.findAndDeleteElement(DCM_PixelData);
      DcmPixelSequence* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
      sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
      for (int f = 0; f < frames; ++f) {
        std::vector<int> samples(16);
        // Frame 1 holds 1000 to 1015 and frame 2 holds 1100 to 1115. Both fit in the 12 stored
        // bits, whose maximum is 4095, and the ranges do not overlap, so mixed-up frames would
        // show.
        for (int i = 0; i < 16; ++i) samples[i] = 1000 + 100 * f + i;
        std::vector<std::uint8_t> encoded = testing::encode_jpeg2000(samples, 4, 4, 12);
        // Items in an encapsulated sequence must have an even length, so an odd codestream gets
        // one zero byte behind it.
        if (encoded.size() % 2 == 1) encoded.push_back(0);
        DcmPixelItem* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        fragment->putUint8Array(encoded.data(), static_cast<Uint32>(encoded.size()));
        sequence->insert(fragment);
      }
      DcmPixelData* pixels = new DcmPixelData(DCM_PixelData);
      pixels->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
      d.insert(pixels, true);
    }, EXS_JPEG2000LosslessOnly);
  };
  const fs::path source = project.folder.path() / "j2k.dcm";
  write_j2k(source, 2, 4);
  const InventoryItem item{source, "LK-F-ABCDEFGHIJKL", "hash", fs::file_size(source), FileKind::DICOM, ".dcm"};
  AdapterContext context = project.context(detector);
  const ArtifactResult result = DicomAdapter(inspector).process(context, item);
  EXPECT_EQ(result.status, SafetyStatus::PASS);
  ASSERT_TRUE(dicom_output(result));
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(dicom_output(result)->c_str()).good());
  // The syntax the file was read in, before any conversion: the output must be stored
  // uncompressed.
  EXPECT_EQ(written.getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);
  const Uint16* out = nullptr;
  unsigned long count = 0;
  ASSERT_TRUE(written.getDataset()->findAndGetUint16Array(DCM_PixelData, out, &count).good());
  // Two frames of 16 samples, one 16-bit word each.
  ASSERT_EQ(count, 32u);
  const std::vector<Uint16> values(out, out + count);
  EXPECT_EQ(values[0], 1000);  // painted with the frame's smallest value
  EXPECT_EQ(values[1], 1000);
  EXPECT_EQ(values[2], 1002);
  EXPECT_EQ(values[15], 1015);
  EXPECT_EQ(values[16], 1100);  // frame 2 as coded
  EXPECT_EQ(values[31], 1115);

  const fs::path mismatched = project.folder.path() / "mismatch.dcm";
  // Five columns declared against four coded: the adapter must refuse the frame instead of
  // cropping or padding it.
  write_j2k(mismatched, 1, 5);
  const InventoryItem bad{mismatched, "LK-F-ABCDEFGHIJKM", "hash", fs::file_size(mismatched), FileKind::DICOM, ".dcm"};
  const ArtifactResult refused = DicomAdapter(inspector).process(context, bad);
  EXPECT_TRUE(has_issue(refused, IssueCode::DICOM_PIXEL_DECODE_FAILED));
  EXPECT_FALSE(dicom_output(refused));
}

// dciodvfy, sharing no code with the adapter, finds no error in an output that its input did not
// already have: removing private data and overlays, remapping UIDs, shifting dates, replacing text
// and rewriting the character set leave the instance as valid as it was.
TEST(DicomAdapter, OutputsGainNoErrorDciodvfyReports) {
  if (!testing::dciodvfy_available()) GTEST_SKIP() << "dciodvfy (dicom3tools) not installed";
  TestProject project;
  LiteralDetector detector({{"Wexler", EntityType::PERSON}, {"Fernbrook Valley Hospital", EntityType::FACILITY}});
  std::vector<fs::path> sources;
  const fs::path fixtures = project.folder.path() / "fixtures";
  sources.push_back(fixtures / "sr.dcm");
  testing::write_dicom(sources.back());
  sources.push_back(fixtures / "iso2022.dcm");
  testing::write_dicom(sources.back(), [](DcmDataset& data) {
    data.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    data.putAndInsertString(DCM_PatientName, "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B");
    data.putAndInsertString(DCM_AccessionNumber, "ACC20200115");
    data.putAndInsertString(DCM_StudyDescription, "CT chest for Wexler");
  });
  // Files of the third-party corpus without pixel data. test-SR.dcm is not among them: its
  // invalid UIDs make dciodvfy stop checking an item that it checks in the output.
  const fs::path corpus = testing::corpus_path() / "dicom_pydicom_testfiles/src/pydicom/data";
  for (const char* file : {"charset_files/chrJapMulti.dcm", "charset_files/chrKoreanMulti.dcm",
                           "charset_files/chrSQEncoding1.dcm", "test_files/reportsi.dcm", "test_files/rtplan.dcm"}) {
    // Corpus files that are absent are left out, so the two fixtures built above are checked in
    // any case.
    if (fs::exists(corpus / file)) sources.push_back(corpus / file);
  }
  int id = 0;
  for (const fs::path& source : sources) {
    // The last letter of the id differs per source. Outputs are named after their id, so each gets
    // its own file in the shared project.
    const std::string token = "LK-F-AAAAAAAAAAA" + std::string(1, static_cast<char>('A' + id++));
    const ArtifactResult result = run_dicom(project, detector, source, token);
    ASSERT_EQ(result.status, SafetyStatus::PASS) << source;
    // The comparison goes one way. Errors the input already had may stay or vanish; only one that
    // is new in the output fails.
    const std::set<std::string> before = testing::dciodvfy_errors(source, project.folder.path(), false);
    for (const std::string& error : testing::dciodvfy_errors(*dicom_output(result), project.folder.path(), true)) {
      EXPECT_TRUE(before.contains(error)) << source << ": " << error;
    }
  }
}

// Nothing is assumed about an individual corpus file. Each must either be released with an output
// that scans empty or be blocked with at least one issue, and any issue raised must be from the
// list below.
TEST(DicomAdapter, ThirdPartyFilesAreReleasedOrFailClosedWithANamedIssue) {
  const fs::path corpus = testing::corpus_path();
  if (!fs::exists(corpus / "dicom_pydicom_testfiles")) GTEST_SKIP() << "no corpus";
  const std::set<IssueCode> dicom_codes = {
      IssueCode::DICOM_PARSE_FAILED,        IssueCode::DICOMDIR_REQUIRES_SERIES_FOLDER,
      IssueCode::DICOM_PIXEL_DECODE_FAILED, IssueCode::DICOM_FRAME_LIMIT_EXCEEDED,
      IssueCode::OCR_ENGINE_FAILED,         IssueCode::DICOM_DATE_INVALID,
      IssueCode::DICOM_UNSUPPORTED_EMBEDDED_BULK_DATA, IssueCode::DICOM_HEAD_VOLUME_REQUIRES_DEFACING};
  std::map<std::string, int> outcomes;
  for (const char* folder : {"dicom_pydicom_testfiles", "dicom_pydicom_deid"}) {
    if (!fs::exists(corpus / folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(corpus / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string suffix = entry.path().extension().string();
      // DICOMDIR files have no extension and are let in by name, since the adapter has a refusal
      // of its own for them.
      if (suffix != ".dcm" && suffix != ".dicom" && entry.path().filename() != "DICOMDIR") continue;
      // A new project per file keeps pseudonyms and staged outputs from building up over the run.
      TestProject project;
      LiteralDetector detector({});
      const auto started = std::chrono::steady_clock::now();
      ArtifactResult result;
      // Damaged input has to be reported as an issue in the result; an exception escaping from the
      // adapter ends the test here.
      ASSERT_NO_THROW(result = run_dicom(project, detector, entry.path())) << entry.path();
      // A bound on the time per file, so that a sample which sends the parser or a decoder into
      // excessive work is noticed.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << entry.path();
      for (const Issue& issue : result.issues) {
        EXPECT_TRUE(dicom_codes.contains(issue.code)) << entry.path() << " " << to_string(issue.code);
      }
      // Every character set sample decodes (those with pixels are held here: no frame inspector).
      if (entry.path().parent_path().filename() == "charset_files") {
        EXPECT_FALSE(has_issue(result, IssueCode::DICOM_PARSE_FAILED)) << entry.path();
      }
      if (result.status == SafetyStatus::BLOCKED) {
        EXPECT_FALSE(result.issues.empty()) << entry.path();
      } else {
        ASSERT_TRUE(dicom_output(result)) << entry.path();
        ResidualIntegrityScanner scanner(detector);
        EXPECT_TRUE(scanner.verify(result).empty()) << entry.path();
      }
      ++outcomes[std::string(to_string(result.status))];
    }
  }
  // Both outcomes must occur, or the loop could succeed by matching no files or by blocking
  // everything. Indexing a missing status creates a zero, so its absence fails the check and does
  // not throw.
  EXPECT_GT(outcomes["PASS"], 0);
  EXPECT_GT(outcomes["BLOCKED"], 0);
}

}  // namespace
}  // namespace larkspan
