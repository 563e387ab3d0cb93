/*
 * Checks a word-list reader against small files written on the spot, then the name validators
 * against a table of words. The file tests pin down sections, case folding, possessive endings and
 * refusal of bad input. The table tests take no file of their own, so a change to the word list or
 * to the validators can turn them red.
 */
#include "larkspan/detect/english_lexicon.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

// Binary mode keeps the \r\n endings exactly as the test wrote them.
std::filesystem::path write_file(const std::filesystem::path& folder, const std::string& text) {
  const std::filesystem::path path = folder / "lexicon.txt";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(EnglishLexicon, ReadsBothSectionsCaseFolded) {
  const testing::TemporaryFolder folder;
  const EnglishLexicon lexicon(
      write_file(folder.path(), "# notice\r\n[common]\r\nbaker\nok\n[proper]\nwinifred\nmonday\n[not_a_name]\nmonday\n"));
  // "monday" is listed under [proper] and [not_a_name], so one word may stand in two sections.
  EXPECT_TRUE(lexicon.is_not_a_name("Monday"));
  EXPECT_FALSE(lexicon.is_not_a_name("Winifred"));
  EXPECT_TRUE(lexicon.is_common("BAKER"));
  EXPECT_TRUE(lexicon.is_common("Ok"));
  EXPECT_TRUE(lexicon.is_common("baker's"));
  EXPECT_FALSE(lexicon.is_common("winifred"));
  EXPECT_TRUE(lexicon.is_proper("WINIFRED"));
  EXPECT_TRUE(lexicon.is_proper("Winifred\u2019s"));
  EXPECT_FALSE(lexicon.is_proper("baker"));
}

TEST(EnglishLexicon, RefusesFilesItCannotRead) {
  const testing::TemporaryFolder folder;
  EXPECT_THROW(EnglishLexicon(folder.path() / "missing.txt"), LarkSpanError);
  // In order: a word before the first section header, no [proper] section, no [common] section,
  // and an empty file.
  for (const char* text : {"ok\n[common]\n[proper]\n", "[common]\nok\n", "[proper]\nwinifred\n", ""}) {
    EXPECT_THROW(EnglishLexicon(write_file(folder.path(), text)), LarkSpanError) << text;
  }
}

// The shipped list: what the rules rely on.
TEST(EnglishLexicon, ShippedValidatorsTellNamesFromWords) {
  struct Case {
    const char* value;
    bool uncommon_name;
    bool title_surname;
  };
  // "smith" separates the two columns: it fails as an uncommon name but passes as a surname after
  // a title.
  const Case cases[] = {
      {"winifred", true, true},       {"SAOIRSE", true, true},       {"fernández", true, true},
      {"cecily biggles", true, true}, {"ok", false, false},          {"will", false, false},
      {"smith", false, true},         {"Nguyen", true, true},        {"ngt", false, false},
      {"md", false, false},           {"ekg", false, false},         {"heparin", false, false},
      {"notified", false, false},     {"winifred ok", false, false}, {"", false, false},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(validate_en_uncommon_name(item.value), item.uncommon_name) << item.value;
    EXPECT_EQ(validate_en_title_surname(item.value), item.title_surname) << item.value;
  }
  for (const char* name : {"Ahmed", "Funafuti", "Robinson", "Winifred"}) EXPECT_TRUE(validate_en_proper_name(name)) << name;
  for (const char* word : {"Monday", "Caucasian", "Tylenol", "Baker", "Ed", "Xyzzyq"}) {
    EXPECT_FALSE(validate_en_proper_name(word)) << word;
  }
}

}  // namespace
}  // namespace larkspan
