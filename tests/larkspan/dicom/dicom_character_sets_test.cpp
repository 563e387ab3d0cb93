/*
 * Checks the decoding of DICOM text that switches character sets by ISO 2022 escape sequences, at
 * two levels. decode_code_extension_text is driven directly with bytes, declared terms and a
 * person name flag, for texts it must decode and for texts it must refuse.
 * convert_dicom_text_to_utf8 is then run on whole datasets, built in memory or loaded from sample
 * files, and text_of reads the elements back. The conversion works in place, so the tests look at
 * the same dataset and sequence item after the call.
 */
#include "larkspan/dicom/dicom_character_sets.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// One call of decode_code_extension_text and its outcome. The refusal table shares this type and
// leaves expected empty, since there the call has to throw.
struct DecodeCase {
  const char* what;
  std::string bytes;
  // The values of the character set declaration in order. The first gives the sets in force at the
  // start, and an empty first term stands for the default repertoire; later terms are reached by
  // escapes.
  std::vector<std::string> terms;
  // When true, ^ and = separate name components, and the sets in force go back to the initial ones
  // after them.
  bool person_name;
  std::string expected;
};

// Expected texts are what Debian's pydicom decodes from the same bytes (the person names are
// those of the third-party character set samples).
TEST(DicomCharacterSets, DecodesCodeExtensionsIntoUtf8) {
  // In the first case ESC $ B switches to two-byte kanji, so ";3" and "ED" are read as 山 and 田
  // until ESC ( B returns to ASCII. In the second, the katakana bytes need no escape because the
  // first term already places that set in G1.
  const std::vector<DecodeCase> cases = {
      {"JIS X 0208 behind ASCII",
       "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
       {"", "ISO 2022 IR 87"}, true, "Yamada^Tarou=山田^太郎=やまだ^たろう"},
      {"katakana in G1, kanji in G0, back to Romaji",
       "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J",
       {"ISO 2022 IR 13", "ISO 2022 IR 87"}, true, "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
      {"KS X 1001 in G1",
       "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf",
       {"", "ISO 2022 IR 149"}, true, "Hong^Gildong=洪^吉洞=홍^길동"},
      {"GB2312 in G1", "Wang^XiaoDong=\x1b$)A\xcd\xf5^\x1b$)A\xd0\xa1\xb6\xab=", {"", "ISO 2022 IR 58"}, true,
       "Wang^XiaoDong=王^小东="},
      {"JIS X 0212", "\x1b$(D\x30\x21\x1b(B", {"", "ISO 2022 IR 159"}, false, "丂"},
      {"Latin-1 as the initial G1", "Buc^J\xe9r\xf4me", {"ISO 2022 IR 100"}, true, "Buc^Jérôme"},
      {"Greek designated by escape", "\x1b-F\xc4\xe9\xef", {"", "ISO 2022 IR 126"}, false, "Διο"},
      // A backslash inside a two-byte character is a byte of it (JIS 245CH is ぼ), not a value delimiter.
      {"5CH inside a kana", "\x1b$B$\\\x1b(B\\A", {"", "ISO 2022 IR 87"}, false, "ぼ\\A"},
      // The next value starts in the initial sets again, without an escape of its own.
      {"values reset to the initial sets", "\x1b$)C\xc8\xab\\\xc8\xab", {"ISO 2022 IR 149"}, false, "홍\\홍"},
      {"a line break resets a text", "\x1b$B;3\x1b(B\r\nA", {"", "ISO 2022 IR 87"}, false, "山\r\nA"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_code_extension_text(c.bytes, c.terms, c.person_name), c.expected) << c.what;
  }
}

TEST(DicomCharacterSets, RefusesWhatNoDesignatedSetDecodes) {
  // A text is refused as a whole instead of being returned with gaps or substitutes. For example,
  // C8 opens a two-byte hangul, but FF lies outside the trail bytes A1 to FE; E5 lies above the
  // katakana, which end at DF.
  const std::vector<DecodeCase> cases = {
      {"high byte with nothing in G1", "Caf\xe9", {"", "ISO 2022 IR 87"}, false, ""},
      {"unknown escape sequence", "\x1b$)Z\xc8\xab", {"", "ISO 2022 IR 149"}, false, ""},
      {"half a kanji at the end", "\x1b$B;", {"", "ISO 2022 IR 87"}, false, ""},
      {"half a hangul at the end", "\x1b$)C\xc8", {"", "ISO 2022 IR 149"}, false, ""},
      {"hangul lead byte without its trail", "\x1b$)C\xc8\xff", {"", "ISO 2022 IR 149"}, false, ""},
      {"byte outside the katakana", "\xe5", {"ISO 2022 IR 13"}, false, ""},
      {"a set nobody defined", "A", {"", "ISO 2022 IR 999"}, false, ""},
      // After a reset the G1 designation by escape is gone.
      {"component delimiter drops an escape's G1", "\x1b-A\xe9^\xe9", {"", "ISO 2022 IR 100"}, true, ""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_THROW(decode_code_extension_text(c.bytes, c.terms, c.person_name), ParserSafetyError) << c.what;
  }
}

std::string text_of(DcmItem& item, const DcmTagKey& key) {
  // The status is not looked at: an absent element leaves the string empty, which then shows up as
  // a mismatch in the caller's comparison.
  OFString value;
  item.findAndGetOFStringArray(key, value);
  return value.c_str();
}

// A sequence item may declare its own character set; what it does not declare it inherits.
TEST(DicomCharacterSets, ConvertsADatasetItemByItem) {
  const std::string jis = "\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
  // A hex escape takes in all hex digits that follow it. It ends properly here because r and m are
  // not hex digits; before a letter from a to f the literal would have to be split.
  const std::string latin1 = "J\xe9r\xf4me";
  struct Case {
    const char* what;
    const char* outer;  // nullptr: none declared
    const char* inner;
    std::string outer_name;
    // Bytes in the character set that applies to the item: its own if inner is set, otherwise the
    // one inherited from outer.
    std::string inner_name;
  };
  const std::vector<Case> cases = {
      {"code extensions inherited by the item", "\\ISO 2022 IR 87", nullptr, jis, jis},
      {"the item's own code extensions in a UTF-8 dataset", "ISO_IR 192", "ISO 2022 IR 13\\ISO 2022 IR 87", "王^小東", jis},
      {"the item's own code extensions under no declaration", nullptr, "\\ISO 2022 IR 87", "Doe^John", jis},
      {"Latin-1 item under code extensions", "\\ISO 2022 IR 87", "ISO_IR 100", jis, latin1},
      {"Latin-1 item in a UTF-8 dataset", "ISO_IR 192", "ISO_IR 100", "王^小東", latin1},
  };
  for (const Case& c : cases) {
    DcmDataset dataset;
    if (c.outer != nullptr) dataset.putAndInsertString(DCM_SpecificCharacterSet, c.outer);
    dataset.putAndInsertString(DCM_PatientName, c.outer_name.c_str());
    DcmItem* item = nullptr;
    // The dataset owns the item it creates here, so the pointer is only borrowed and must not
    // outlive the dataset.
    ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_RequestedProcedureCodeSequence, item, 0).good());
    if (c.inner != nullptr) item->putAndInsertString(DCM_SpecificCharacterSet, c.inner);
    item->putAndInsertString(DCM_PatientName, c.inner_name.c_str());
    item->putAndInsertString(DCM_CodeValue, "CV^1");  // SH: not a person name, ^ is text
    ASSERT_NO_THROW(convert_dicom_text_to_utf8(dataset)) << c.what;
    // Only the JIS bytes change. The other outer names are plain ASCII or already UTF-8 and have
    // to come through untouched.
    const std::string outer_expected = c.outer_name == jis ? "山田^太郎" : c.outer_name;
    const std::string inner_expected = c.inner_name == jis ? "山田^太郎" : "Jérôme";
    EXPECT_EQ(text_of(dataset, DCM_PatientName), outer_expected) << c.what;
    EXPECT_EQ(text_of(*item, DCM_PatientName), inner_expected) << c.what;
    EXPECT_EQ(text_of(*item, DCM_CodeValue), "CV^1") << c.what;
    // The declaration must change along with the bytes, or a later reader would decode the new
    // UTF-8 text by the old set. Without an outer declaration nothing is asserted about this
    // element.
    if (c.outer != nullptr) {
      EXPECT_EQ(text_of(dataset, DCM_SpecificCharacterSet), "ISO_IR 192") << c.what;
    }
    // The null test has to come first, since a string_view cannot be built from a null pointer.
    // Only items with code extensions of their own are checked for a rewritten declaration.
    if (c.inner != nullptr && std::string_view(c.inner).find("2022") != std::string_view::npos) {
      EXPECT_EQ(text_of(*item, DCM_SpecificCharacterSet), "ISO_IR 192") << c.what;
    }
  }
}

// Every character set sample of the third-party corpus converts, and the names read as pydicom reads them.
TEST(DicomCharacterSets, ConvertsTheThirdPartySamples) {
  const fs::path folder = testing::corpus_path() / "dicom_pydicom_testfiles/src/pydicom/data/charset_files";
  // The corpus is optional: without its folder the test is reported as skipped, not as failed.
  if (!fs::exists(folder)) GTEST_SKIP() << "no corpus";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"chrH31.dcm", "Yamada^Tarou=山田^太郎=やまだ^たろう"},
      {"chrH32.dcm", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
      {"chrI2.dcm", "Hong^Gildong=洪^吉洞=홍^길동"},
      {"chrJapMulti.dcm", "やまだ^たろう"},
      {"chrJapMultiExplicitIR6.dcm", "やまだ^たろう"},
      {"chrKoreanMulti.dcm", "김희중"},
      {"chrX2.dcm", "Wang^XiaoDong=王^小东="},
  };
  for (const auto& [file, name] : names) {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile((folder / file).c_str()).good()) << file;
    ASSERT_NO_THROW(convert_dicom_text_to_utf8(*format.getDataset())) << file;
    EXPECT_EQ(text_of(*format.getDataset(), DCM_PatientName), name) << file;
  }
  // In these two samples the name under test sits inside a sequence item, so the conversion has to
  // reach below the top level of the dataset.
  for (const char* file : {"chrSQEncoding.dcm", "chrSQEncoding1.dcm"}) {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile((folder / file).c_str()).good()) << file;
    ASSERT_NO_THROW(convert_dicom_text_to_utf8(*format.getDataset())) << file;
    DcmItem* item = nullptr;
    ASSERT_TRUE(format.getDataset()->findAndGetSequenceItem(DCM_RequestedProcedureCodeSequence, item, 0).good());
    EXPECT_EQ(text_of(*item, DCM_PatientName), "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう") << file;
  }
}

}  // namespace
}  // namespace larkspan
