/*
 * Runs restore_docx on small ZIP packages built with libzip and reads the results back with libzip
 * and libxml2. The good package has two metadata parts, one document part and one binary member;
 * the refusal tests swap the document, add an entry or patch the bytes of the finished archive. A
 * fake restorer replaces a single pseudonym and records its calls, which shows what was examined,
 * under which locator, and whether anything was examined before a refusal. Refused input must
 * leave no output file behind.
 */
#include "larkspan/restore/docx_restore.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "support/fake_text_restorer.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {
namespace fs = std::filesystem;
using testing::FakeTextRestorer;
using testing::TemporaryFolder;

const std::string PSEUDONYM = "LK_PERSON_ABCDEFGHJK";
const std::string ORIGINAL = "Wexler & <Ottilie>";  // markup characters must come out escaped
const std::string W_NS = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

const std::string CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
const std::string RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"officeDocument\" Target=\"word/document.xml\"/></Relationships>";
// Text of <w:t> elements, an attribute, text after a child's end tag (not examined) and a run of
// text and CDATA before the first child.
const std::string DOCUMENT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document " + W_NS + "><w:body><w:p>"
    "<w:r><w:t>Seen by " + PSEUDONYM + " today</w:t></w:r>"
    "<w:r><w:t xml:space=\"preserve\" w:author=\"" + PSEUDONYM + "\"> </w:t></w:r>"
    "after the run " + PSEUDONYM +
    "</w:p><w:p>lead <![CDATA[" + PSEUDONYM + "]]><w:r/></w:p></w:body></w:document>";
// The length 16 is given because the literal contains NUL bytes, at which a plain conversion would
// stop. The pseudonym after it would be altered if binary members were searched.
const std::string MEDIA = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + PSEUDONYM;
// ZIP stores times in steps of two seconds; this even value survives the round trip exactly, while
// an odd one would not.
const std::time_t ENTRY_TIME = 1700000000;

struct Member {
  std::string name;
  std::string bytes;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

// The order fixes the part numbers used in the locators: the document is part 3 and the image part
// 4. The image is stored uncompressed so that keeping the method of each entry can be checked with
// two different methods.
std::vector<Member> docx_members(const std::string& document = DOCUMENT) {
  return {{"[Content_Types].xml", CONTENT_TYPES},
          {"_rels/.rels", RELS},
          {"word/document.xml", document},
          {"word/media/image1.png", MEDIA, ZIP_CM_STORE}};
}

void write_docx(const fs::path& path, const std::vector<Member>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Member& member : members) {
    // With the last argument 0, libzip neither copies nor frees the buffer, and it reads the data
    // at zip_close. The members must therefore stay alive and unchanged until then, which the
    // caller's vector ensures.
    zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << member.name;
    const auto at = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(archive, at, member.method, 0), 0);
    ASSERT_EQ(zip_file_set_mtime(archive, at, ENTRY_TIME, 0), 0);
    ASSERT_EQ(zip_file_set_comment(archive, at, "kept", 4, 0), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

struct ReadMember {
  std::string name;
  std::string bytes;
  zip_stat_t stat;
  std::string comment;
};

std::vector<ReadMember> read_docx(const fs::path& path) {
  std::vector<ReadMember> members;
  int error = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive, so a result with
  // mismatched headers fails to open here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error("restored archive unreadable");
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ReadMember member;
    zip_stat_index(archive, index, 0, &member.stat);
    // The name in the stat record points into memory owned by the archive, so it is copied before
    // zip_discard; do not use stat.name afterwards.
    member.name = member.stat.name;
    member.bytes.resize(member.stat.size);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    zip_fread(file, member.bytes.data(), member.bytes.size());
    zip_fclose(file);
    zip_uint32_t length = 0;
    const char* comment = zip_file_get_comment(archive, index, &length, ZIP_FL_ENC_RAW);
    member.comment = comment == nullptr ? "" : std::string(comment, length);
    members.push_back(std::move(member));
  }
  // Nothing was modified, so the handle is dropped without writing.
  zip_discard(archive);
  return members;
}

// Every text node and attribute value of the part, in document order.
std::vector<std::string> xml_values(const std::string& xml) {
  std::vector<std::string> values;
  xmlDoc* document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (document == nullptr) throw std::runtime_error("restored part is not XML");
  // A lambda cannot refer to itself by name, so it receives itself as the first argument in order
  // to recurse.
  const auto visit = [&values](auto& self, xmlNode* node) -> void {
    for (; node != nullptr; node = node->next) {
      // CDATA sections are separate node types in libxml2 and are not collected. A value that
      // began as text plus CDATA thus appears whole here only if the restored part holds it as
      // ordinary text.
      if (node->type == XML_TEXT_NODE) values.emplace_back(reinterpret_cast<const char*>(node->content));
      if (node->type != XML_ELEMENT_NODE) continue;
      // Attributes are listed before the element's children, unlike the restorer's numbering,
      // where an element's own text comes before its attributes.
      for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
        values.emplace_back(reinterpret_cast<const char*>(value));
        xmlFree(value);
      }
      self(self, node->children);
    }
  };
  visit(visit, xmlDocGetRootElement(document));
  xmlFreeDoc(document);
  return values;
}

class DocxRestore : public ::testing::Test {
 protected:
  fs::path input() const { return folder_.path() / "result.docx"; }
  fs::path output() const { return folder_.path() / "restored.docx"; }

  TemporaryFolder folder_;
  FakeTextRestorer restorer_{{{PSEUDONYM, ORIGINAL}}};
};

TEST_F(DocxRestore, PutsOriginalsIntoTextsAndAttributesAndKeepsEveryOtherByte) {
  write_docx(input(), docx_members());
  restore_docx(input(), output(), "results/result.docx", restorer_);

  const std::vector<ReadMember> restored = read_docx(output());
  const std::vector<Member> original = docx_members();
  // Stops here on a different entry count, since the loop below indexes both lists together.
  ASSERT_EQ(restored.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(restored[i].name, original[i].name);
    EXPECT_EQ(restored[i].stat.mtime, ENTRY_TIME) << original[i].name;
    EXPECT_EQ(restored[i].stat.comp_method, static_cast<zip_uint16_t>(original[i].method)) << original[i].name;
    EXPECT_EQ(restored[i].comment, "kept") << original[i].name;
  }
  // Parts with nothing restored and binary members come out as they went in.
  EXPECT_EQ(restored[0].bytes, CONTENT_TYPES);
  EXPECT_EQ(restored[1].bytes, RELS);
  EXPECT_EQ(restored[3].bytes, MEDIA);

  const std::string& document = restored[2].bytes;
  EXPECT_TRUE(document.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\""));
  // Checks the raw bytes, because the parsed values below look the same however the markup
  // characters were escaped.
  EXPECT_NE(document.find("Wexler &amp; &lt;Ottilie&gt;"), std::string::npos);
  EXPECT_EQ(xml_values(document), (std::vector<std::string>{"Seen by " + ORIGINAL + " today", "preserve", ORIGINAL,
                                                            " ", "after the run " + PSEUDONYM,
                                                            "lead " + ORIGINAL}));
}

TEST_F(DocxRestore, NumbersTextsAndAttributesTogetherPerEntry) {
  write_docx(input(), docx_members());
  restore_docx(input(), output(), "results/result.docx", restorer_);

  std::vector<std::string> document_locators;
  for (const FakeTextRestorer::Call& call : restorer_.calls) {
    // The other parts have their own numbering, so their calls are left out of this list.
    if (call.locator.starts_with("part:3/")) document_locators.push_back(call.locator);
  }
  // The first <w:t> is text 1; the second's own text comes before its two attributes; the
  // text after </w:r> is not examined; the second paragraph's text and CDATA are one text.
  EXPECT_EQ(document_locators, (std::vector<std::string>{"part:3/text:1", "part:3/text:2", "part:3/attribute:3",
                                                         "part:3/attribute:4", "part:3/text:5"}));
  EXPECT_EQ(restorer_.text_at("part:3/attribute:4"), PSEUDONYM);
  EXPECT_EQ(restorer_.text_at("part:3/text:5"), "lead " + PSEUDONYM);
  // The relationships part counts from 1 again; binary members are never passed.
  EXPECT_EQ(restorer_.text_at("part:2/attribute:1"), "rId1");
  // Id, Type and Target are attributes 1, 2 and 3. The xmlns declaration on the enclosing element
  // takes no number, otherwise Id would be 2.
  EXPECT_EQ(restorer_.text_at("part:2/attribute:3"), "word/document.xml");
  for (const FakeTextRestorer::Call& call : restorer_.calls) EXPECT_FALSE(call.locator.starts_with("part:4/"));
}

TEST_F(DocxRestore, RefusesPartsThatAreNotPlainWellFormedXml) {
  // The first document hides the pseudonym behind an entity, the second names an external DTD, and
  // the third never closes w:t. Any DOCTYPE is refused as such, with one message for both kinds,
  // while a broken structure gets its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE w [<!ENTITY x \"" + PSEUDONYM + "\">]><w:document " + W_NS + "><w:t>&x;</w:t></w:document>",
       "XML document type declaration refused"},
      {"<!DOCTYPE w SYSTEM \"http://example.invalid/w.dtd\"><w:document " + W_NS + "/>",
       "XML document type declaration refused"},
      {"<w:document " + W_NS + "><w:t>" + PSEUDONYM + "</w:document>", "malformed XML in package part"},
  };
  for (const auto& [document, message] : cases) {
    write_docx(input(), docx_members(document));
    EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { restore_docx(input(), output(), "r.docx", restorer_); }),
              message)
        << document;
    // The bad document is the third entry, after two good parts, so a refusal at that point must
    // not leave a partial package.
    EXPECT_FALSE(fs::exists(output()));
  }
}

TEST_F(DocxRestore, RefusesUnsafeEntryNamesBeforeWritingAnything) {
  // Four ways to leave the package folder or to be read differently across platforms: a leading
  // parent step, one that climbs out after entering word, an absolute path and a backslash.
  for (const std::string name : {"../evil.xml", "word/../../evil.xml", "/etc/evil.xml", "word\\evil.xml"}) {
    std::vector<Member> members = docx_members();
    members.push_back({name, "<x>" + PSEUDONYM + "</x>"});
    write_docx(input(), members);
    EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { restore_docx(input(), output(), "r.docx", restorer_); }),
              "unsafe DOCX archive path")
        << name;
    EXPECT_FALSE(fs::exists(output())) << name;
  }
  // The bad entry is the last of five, yet no text was passed, so the names of all entries are
  // checked before the first part is examined.
  EXPECT_TRUE(restorer_.calls.empty());
}

TEST_F(DocxRestore, RefusesDamagedArchivesAndArchivesThatExpandPastTheLimit) {
  // The bytes start with a local file header signature but have no central directory, so matching
  // the first four bytes is not enough to be accepted.
  testing::write_file(input(), "PK\x03\x04 not really an archive");
  EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { restore_docx(input(), output(), "r.docx", restorer_); }),
            "not a readable ZIP archive");

  // Two members declaring 3 GiB each: refused on the declared total, before anything inflates.
  std::vector<Member> members = docx_members();
  members.push_back({"word/media/image2.png", MEDIA});
  write_docx(input(), members);
  std::string bytes = testing::read_file(input());
  // Both images match the prefix, and each has its size in a local header and in the central
  // directory: 2 × 2 = 4 patches. One size of 3 GiB still fits in 32 bits, but the sum of 6 GiB
  // does not; a 32-bit total would wrap to 2 GiB.
  ASSERT_EQ(testing::patch_declared_size(bytes, "word/media/", 0xC0000000u), 4u);
  testing::write_file(input(), bytes);
  EXPECT_EQ(testing::error_of<ParserSafetyError>([&] { restore_docx(input(), output(), "r.docx", restorer_); }),
            "archive exceeds expanded-size limit");

  // A part that inflates past the size it declares is cut off.
  write_docx(input(), docx_members());
  bytes = testing::read_file(input());
  // One entry with two size fields gives 2 patches. The document is far longer than the 40 bytes
  // now declared, while the declared total stays small, so the total check cannot catch this case
  // and the limit has to hold during reading.
  ASSERT_EQ(testing::patch_declared_size(bytes, "word/document.xml", 40), 2u);
  testing::write_file(input(), bytes);
  // Any ParserSafetyError will do here; the message is left open, unlike in the cases above.
  EXPECT_THROW(restore_docx(input(), output(), "r.docx", restorer_), ParserSafetyError);
  EXPECT_FALSE(fs::exists(output()));
}

}  // namespace
}  // namespace larkspan
