/*
 * Writes small DICOM files, each a fixture dataset changed by a callback, and checks what
 * DicomOutputReader reports for them. text_surfaces yields the texts to scan, with a name and, for
 * coded values, a limit on entity types; container_issues weighs private elements and the identity
 * flag against the chosen types; visual_issues deals with pixels. The table tests give each case
 * its own file, named by its index. The expectations also count on content the fixture brings
 * itself, such as a person name, the Modality SR and a private note in a sequence item.
 */
#include "larkspan/verify/dicom_output_reader.hpp"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcuid.h>

#include "larkspan/base/errors.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/dicom/dicom_identity_marks.hpp"
#include "support/dicom_fixture.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;


TEST(DicomOutputReader, NamesTextValuesByElementNumberAcrossSequences) {
  testing::TemporaryFolder folder;
  const fs::path path = folder.path() / "out.dcm";
  testing::write_dicom(path, [](DcmDataset& data) {
    data.putAndInsertString(DCM_SoftwareVersions, "2.1.5\\Gyroscan PMS/DICOM 4.0");
    data.putAndInsertString(DCM_ImageComments, "left\\right");  // LT: one value, backslash and all
  });
  const std::vector<TextSurface> surfaces = DicomOutputReader().text_surfaces(path);
  // Keyed by text, so a text found twice keeps the name of its last surface.
  std::map<std::string, std::string> by_text;
  for (const TextSurface& surface : surfaces) by_text[surface.text] = surface.name;
  // The private note inside the sequence item is a surface too: a missed removal still gets scanned.
  EXPECT_TRUE(by_text.contains("Wexler private note"));
  EXPECT_TRUE(by_text.contains("Wexler^Ottilie"));
  // rfind limited to position 0 is a test for the prefix.
  EXPECT_EQ(by_text.at("Wexler^Ottilie").rfind("dicom-metadata:", 0), 0u);
  EXPECT_FALSE(by_text.contains("1.2.826.0.1.3680043.8.498.1"));  // UIDs are not text surfaces
  // Each value of a multi-valued element is read as de-identification read it, under the
  // element's one name.
  ASSERT_TRUE(by_text.contains("2.1.5") && by_text.contains("Gyroscan PMS/DICOM 4.0"));
  EXPECT_EQ(by_text.at("2.1.5"), by_text.at("Gyroscan PMS/DICOM 4.0"));
  EXPECT_TRUE(by_text.contains("left\\right"));
}

TEST(DicomOutputReader, ContainerChecksFlagWhatMustNotLeave) {
  testing::TemporaryFolder folder;
  const EntityTypeSet partial{EntityType::PERSON};
  const EntityTypeSet all_types(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end());
  struct Case {
    std::string name;
    std::function<void(DcmDataset&)> edit;
    EntityTypeSet selection;
    std::vector<IssueCode> expected;
  };
  // Builds the edit that removes the private creator (0029,0010) and an element in the block it
  // reserves, (0029,1001). The two OFTrue arguments delete all occurrences and descend into
  // sequences, where the fixture's note lies. A null flag leaves Patient Identity Removed unset,
  // for the "flag absent" case.
  const auto strip = [](const char* flag) {
    return [flag](DcmDataset& data) {
      data.findAndDeleteElement(DcmTagKey(0x0029, 0x0010), OFTrue, OFTrue);
      data.findAndDeleteElement(DcmTagKey(0x0029, 0x1001), OFTrue, OFTrue);
      if (flag != nullptr) data.putAndInsertString(DCM_PatientIdentityRemoved, flag);
    };
  };
  // The flag has to agree with the selection: YES when all types were chosen, NO when some were
  // left out. YES under a partial selection claims too much and gets the same code as no flag at
  // all. The sequence case does not call strip, so the fixture's private element stays and is the
  // one issue reported.
  const std::vector<Case> cases = {
      {"clean", strip("YES"), all_types, {}},
      {"partial selection, flag NO", strip("NO"), partial, {}},
      {"partial selection, flag YES", strip("YES"), partial, {IssueCode::DICOM_IDENTITY_FLAG_MISSING}},
      {"flag absent", strip(nullptr), all_types, {IssueCode::DICOM_IDENTITY_FLAG_MISSING}},
      {"private element in a sequence",
       [](DcmDataset& data) { data.putAndInsertString(DCM_PatientIdentityRemoved, "YES"); }, all_types,
       {IssueCode::DICOM_PRIVATE_TAG_REMAINS}},
      {"pixels are no container matter",
       [&](DcmDataset& data) {
         strip("YES")(data);
         testing::add_pixels(data);
       },
       all_types, {}},
      {"volumetric pixels with only faces chosen",
       [&](DcmDataset& data) {
         // Faces alone are a partial selection, so NO is the right flag here, and the CT pixels
         // add no container issue.
         strip("NO")(data);
         testing::add_pixels(data);
         data.putAndInsertString(DCM_Modality, "CT");
       },
       EntityTypeSet{EntityType::FACE}, {}},
  };
  for (const Case& c : cases) {
    // c must stay a reference into cases: its address minus data() is the index, so the "clean"
    // case becomes 0.dcm, which the last check of this test opens again.
    const fs::path path = folder.path() / (std::to_string(&c - cases.data()) + ".dcm");
    testing::write_dicom(path, c.edit);
    EXPECT_EQ(DicomOutputReader().container_issues(path, c.selection), c.expected) << c.name;
  }
  const fs::path not_dicom = folder.path() / "text.dcm";
  testing::write_file(not_dicom, "plain text");
  EXPECT_THROW(DicomOutputReader().text_surfaces(not_dicom), ParserSafetyError);

  // Pixels nobody can inspect fail closed; an instance without pixels has nothing to look at.
  const fs::path with_pixels = folder.path() / "pixels.dcm";
  testing::write_dicom(with_pixels, [](DcmDataset& data) { testing::add_pixels(data); });
  ArtifactResult result;
  // With null as the second argument the pixels cannot be inspected. The call must say so with an
  // issue, because an empty list would read as a pass.
  const std::vector<Issue> visual = DicomOutputReader().visual_issues(with_pixels, nullptr, result);
  ASSERT_EQ(visual.size(), 1u);
  EXPECT_EQ(visual.front().code, IssueCode::OUTPUT_DICOM_PIXEL_REOPEN_FAILED);
  // 0.dcm was written without add_pixels, so the same null argument raises no issue.
  EXPECT_TRUE(DicomOutputReader().visual_issues(folder.path() / "0.dcm", nullptr, result).empty());
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// The writer's version and the identity marks are the program's own words only where the program
// puts them and only with the values it writes; anything else in those elements is read.
TEST(DicomOutputReader, ProgramMarksAreSkippedOnlyWhereAndAsTheProgramWritesThem) {
  testing::TemporaryFolder folder;
  struct Case {
    std::string name;
    std::function<void(DcmDataset&)> edit;
    std::vector<std::string> read;  // texts that must be surfaces
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {"marks as written",
       [](DcmDataset& data) {
         data.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
         // putAndInsertString takes a C string, so the characters behind data() have to end in a
         // NUL.
         data.putAndInsertString(DCM_DeidentificationMethod, DEIDENTIFICATION_METHOD_COMPLETE.data());
       },
       {"Wexler^Ottilie"},
       {"YES", std::string(DEIDENTIFICATION_METHOD_COMPLETE), OFFIS_DTK_IMPLEMENTATION_VERSION_NAME}},
      {"other values in the mark elements",
       [](DcmDataset& data) {
         data.putAndInsertString(DCM_PatientIdentityRemoved, "Wexler");
         data.putAndInsertString(DCM_DeidentificationMethod, "Removed by Dr Quillan");
       },
       {"Wexler", "Removed by Dr Quillan"},
       {}},
      {"a mark inside a sequence item",
       [](DcmDataset& data) {
         DcmItem* item = nullptr;
         // Item number -2 appends a new item and creates the sequence if it is absent. The dataset
         // owns the item, so it is not deleted here.
         data.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2);
         item->putAndInsertString(DCM_PatientIdentityRemoved, "YES");
         item->putAndInsertString(DCM_DeidentificationMethod, DEIDENTIFICATION_METHOD_SELECTED.data());
       },
       {"YES", std::string(DEIDENTIFICATION_METHOD_SELECTED)},
       {}},
  };
  for (const Case& c : cases) {
    const fs::path path = folder.path() / (std::to_string(&c - cases.data()) + ".dcm");
    testing::write_dicom(path, c.edit);
    // The set covers the whole file, so a text listed as skipped fails its case wherever it turns
    // up, in the fixture's own elements too.
    std::set<std::string> texts;
    for (const TextSurface& surface : DicomOutputReader().text_surfaces(path)) texts.insert(surface.text);
    for (const std::string& text : c.read) EXPECT_TRUE(texts.contains(text)) << c.name << ": " << text;
    for (const std::string& text : c.skipped) EXPECT_FALSE(texts.contains(text)) << c.name << ": " << text;
  }
}

TEST(DicomOutputReader, CodedValuesAreLimitedToTheRulesTypes) {
  testing::TemporaryFolder folder;
  const fs::path path = folder.path() / "coded.dcm";
  testing::write_dicom(path, [](DcmDataset& data) {
    // With the C++ escapes resolved this is ORIGINAL\PRIMARY\\AXIAL: four values, the third one
    // empty.
    data.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\\\AXIAL");
    data.putAndInsertString(DCM_BodyPartExamined, "Chest");
  });
  std::map<std::string, AllowedEntityTypes> types;
  for (const TextSurface& surface : DicomOutputReader().text_surfaces(path)) types[surface.text] = surface.entity_types;
  for (const char* value : {"ORIGINAL", "PRIMARY", "AXIAL"}) {
    EXPECT_EQ(types.at(value), AllowedEntityTypes(non_model_entity_types())) << value;
  }
  EXPECT_FALSE(types.contains(""));  // the empty third value is no surface
  EXPECT_EQ(types.at("SR"), AllowedEntityTypes(non_model_entity_types()));  // Modality
  // Body Part Examined has the VR CS as Image Type does, yet "Chest", with lower-case letters that
  // CS does not permit, must come back without a limit, as must the person name below.
  EXPECT_EQ(types.at("Chest"), std::nullopt);
  EXPECT_EQ(types.at("Wexler^Ottilie"), std::nullopt);
}

}  // namespace
}  // namespace larkspan
