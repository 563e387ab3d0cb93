/*
 * Exercises date shifting on its own, then a Pseudonymizer wired to a real factory, vault and
 * journal in a temporary folder. A replacement is either the date moved by its case's shift or a
 * pseudonym from the factory, and it is filed in the journal unless the caller turns recording
 * off. Custom mappings take a second path and also go to the vault, where a keyed hash finds them.
 * The tests read results back through the same factory, vault and journal objects, so most
 * expected values are computed from the shared key rather than written out.
 */
#include "larkspan/project/pseudonymizer.hpp"

#include <gtest/gtest.h>

#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/file_io.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(DateShift, ShiftsEveryFormAndKeepsItsStyle) {
  struct Case {
    std::string value;
    int shift;
    std::optional<std::string> expected;
  };
  // Month and day come back zero-padded, outer blanks are dropped, and separators and trailing
  // text stay. Day arithmetic crosses months, years and leap days: 2024-02-28 plus 7 passes 29
  // February and lands on 03-06. Two-digit years wrap in the output, so 12/30/99 becomes 01/06/00.
  // Impossible dates, mixed separators and results outside the years 1 to 9999 give no value.
  const std::vector<Case> cases = {
      {"2024-1-5", 7, "2024-01-12"},
      {"2024.01.05", 7, "2024.01.12"},
      {"2024/1/5", 7, "2024/01/12"},
      {"2024-01-05T08:30", 7, "2024-01-12T08:30"},
      {"  2024-01-05 \u3000", 7, "2024-01-12"},
      {"2024-02-28", 7, "2024-03-06"},
      {"2024-1-5", -364, "2023-01-06"},
      {"2024年1月5日", 7, "2024年01月12日"},
      {"2024年1月5", 7, "2024年01月12日"},
      {"2024年12月30日 上午", 7, "2025年01月06日 上午"},
      {"01/05/24", 7, "01/12/24"},
      {"12/30/99", 7, "01/06/00"},
      {"01/05/00", -7, "12/29/99"},
      {"01/01/50", -7, "12/25/49"},
      {"01/05/2024", 7, "01/12/2024"},
      {"1-5-2024", 7, "01-12-2024"},
      {"01/05/202", 7, "01/12/202"},  // two year digits, "2" left as the suffix
      {"20240105", 7, "20240112"},
      {"20240105120000", 7, "20240112120000"},
      {"２０２４-０１-０５", 7, "2024-01-12"},       // full-width digits
      {"٢٠٢٤/٠١/٠٥ م", 7, "2024/01/12 م"},          // Arabic-Indic digits
      {"2024-02-30", 7, std::nullopt},
      {"13/01/2024", 7, std::nullopt},
      {"25/12/2024", 7, std::nullopt},  // month first, so month 25
      {"0000-01-01", 7, std::nullopt},
      {"9999-12-31", 7, std::nullopt},
      {"0001-01-03", -7, std::nullopt},
      {"2024-01-05\n08:30", 7, std::nullopt},
      {"2024-01/05", 7, std::nullopt},
      {"2024-123-5", 7, std::nullopt},
      {"5 Jan 2024", 7, std::nullopt},
      {"", 7, std::nullopt},
  };
  // The cases share one assertion, so the input is printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(shift_date_text(c.value, c.shift), c.expected) << c.value;
}

// GoogleTest builds a new fixture for each test, so no rows or mappings carry over from one test
// to the next.
class PseudonymizerTest : public ::testing::Test {
 protected:
  // The bytes follow a fixed formula (1, 8, 15, ...), so each call yields the same key and a test
  // can recompute a keyed hash by itself.
  static ProjectKey make_key() {
    ProjectKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    return key;
  }

  // Offsets count code points and the end is exclusive. Nothing here checks them against the text,
  // so the caller must keep the two in step.
  Entity entity(EntityType type, std::int64_t start, std::int64_t end, std::string text) const {
    return Entity{type, start, end, std::move(text), 0.99, Severity::HIGH, "rules", "rule:test"};
  }

  // Copies the rows out of the export callback. Tests index the result by the order in which rows
  // were first filed.
  std::vector<MappingExportRow> journal_rows() {
    std::vector<MappingExportRow> rows;
    journal_.iter_export_rows([&rows](const MappingExportRow& row) { rows.push_back(row); });
    return rows;
  }

  // Declaration order matters: members are built top to bottom and destroyed in reverse. The
  // folder must exist before the paths into it, and the journal must outlive the pseudonymizer
  // that holds its address.
  TemporaryFolder folder_;
  TraceFactory factory_{make_key()};
  EncryptedTraceVault vault_{"LK-PROJ-ABCDEFGHIJKL", make_key(), folder_.path() / "project.lkvault.enc"};
  MappingJournal journal_{folder_.path() / "mapping_journal.sqlite3", make_key()};
  Pseudonymizer pseudonymizer_{factory_, vault_, &journal_};
};

TEST_F(PseudonymizerTest, OriginalHashIsKeyedOverTypeAndIdentityForm) {
  const std::string hash = pseudonymizer_._original_hash(EntityType::PERSON, "  Zhang  San ");
  // The explicit length 16 is 6 for the type, 1 for the NUL and 9 for the name. Without it the
  // string would end at the NUL and the name would be left out of the hash.
  const Sha256Digest expected = hmac_sha256(make_key(), std::string("PERSON\0zhang san", 16));
  EXPECT_EQ(hash, to_hex(expected));
  EXPECT_EQ(hash.size(), 64u);
  // Case, outer blanks and runs of inner blanks do not change the identity, while the type does.
  EXPECT_EQ(hash, pseudonymizer_._original_hash(EntityType::PERSON, "ZHANG SAN"));
  EXPECT_NE(hash, pseudonymizer_._original_hash(EntityType::PROVIDER, "Zhang San"));
}

TEST_F(PseudonymizerTest, ReplacesDatesByShiftAndEverythingElseByPseudonym) {
  const int shift = factory_.date_shift_days("case-7");
  EXPECT_EQ(pseudonymizer_.replacement_for(entity(EntityType::DATE, 0, 10, "2024-01-05"), "case-7", false),
            shift_date_text("2024-01-05", shift));
  EXPECT_EQ(pseudonymizer_.replacement_for(entity(EntityType::PERSON, 0, 2, "张三"), "case-7", false),
            factory_.pseudonym(EntityType::PERSON, "张三"));

  // 30 February cannot be shifted, so the date falls back to a pseudonym instead of passing
  // through unchanged.
  const std::string unshiftable =
      pseudonymizer_.replacement_for(entity(EntityType::DATE, 0, 10, "2024-02-30"), "case-7", false);
  EXPECT_EQ(unshiftable, factory_.pseudonym(EntityType::DATE, "2024-02-30"));
  EXPECT_EQ(unshiftable.rfind("LK_SENSITIVE_", 0), 0u);
  EXPECT_EQ(unshiftable.size(), std::string("LK_SENSITIVE_").size() + 10);
  EXPECT_EQ(journal_.count(), 0);  // nothing recorded without `record`
}

TEST_F(PseudonymizerTest, RecordsDatesUnderTheirCaseAndOtherTypesWithoutOne) {
  const std::string date = pseudonymizer_.replacement_for(entity(EntityType::DATE, 0, 10, "2024-01-05"), "case-7");
  // An empty case is still recorded, as a separate row with an empty case id.
  pseudonymizer_.replacement_for(entity(EntityType::DATE, 0, 10, "2024-01-05"), "");
  pseudonymizer_.replacement_for(entity(EntityType::PHONE, 0, 11, "13800138000"), "case-7");
  const std::vector<MappingExportRow> rows = journal_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].entity_type, "DATE");
  EXPECT_EQ(rows[0].original_value, "2024-01-05");
  EXPECT_EQ(rows[0].replacement, date);
  // The journal holds the factory's id for the case, not the caller's own text.
  EXPECT_EQ(rows[0].case_id, factory_.case_id("case-7"));
  EXPECT_EQ(rows[1].case_id, "");
  EXPECT_EQ(rows[2].entity_type, "PHONE");
  EXPECT_EQ(rows[2].case_id, "");
  // Ordinary replacements never reach the vault.
  EXPECT_EQ(vault_.lookup_mapping(EntityType::PHONE, pseudonymizer_._original_hash(EntityType::PHONE, "13800138000")),
            std::nullopt);

  // Leaving out the journal turns recording into a no-op, so the count below stays at 3.
  Pseudonymizer without_journal(factory_, vault_);
  EXPECT_NO_THROW(without_journal.record_mapping(EntityType::PERSON, "张三", "LK_PERSON_AAAAAAAAAA", "case-7"));
  EXPECT_NO_THROW(without_journal.replacement_for(entity(EntityType::PERSON, 0, 2, "李四"), "case-7"));
  EXPECT_EQ(journal_.count(), 3);
}

// A replacement filed again, soon or after more others than are remembered, still leaves one
// row; the same date under another case, or texts that only join to the same characters, leave
// rows of their own.
TEST_F(PseudonymizerTest, FilingAReplacementAgainKeepsOneRow) {
  // The last two calls both join to "abc", so a duplicate check on the plain joined text would
  // lose one of them.
  const auto file_all = [this] {
    pseudonymizer_.record_mapping(EntityType::DATE, "2024-01-05", "2024-02-01", "case-7");
    pseudonymizer_.record_mapping(EntityType::DATE, "2024-01-05", "2024-02-01", "case-8");
    pseudonymizer_.record_mapping(EntityType::PERSON, "ab", "c");
    pseudonymizer_.record_mapping(EntityType::PERSON, "a", "bc");
  };
  file_all();
  file_all();
  ASSERT_EQ(journal_rows().size(), 4u);  // the export closes the journal's connection
  // Filing must work again after the export and still recognise the four earlier rows.
  file_all();
  const std::vector<MappingExportRow> rows = journal_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].case_id, factory_.case_id("case-7"));
  EXPECT_EQ(rows[1].case_id, factory_.case_id("case-8"));
  EXPECT_EQ(rows[2].replacement, "c");
  EXPECT_EQ(rows[3].replacement, "bc");

  // Enough distinct rows to push the first four out of memory, so their repeats must be caught
  // without it: 17000 + 4 = 17004.
  for (int i = 0; i < 17000; ++i) {
    pseudonymizer_.record_mapping(EntityType::PHONE, std::to_string(i), "LK_PHONE_" + std::to_string(i));
  }
  file_all();
  EXPECT_EQ(journal_.count(), 17004);
}

TEST_F(PseudonymizerTest, CustomMappingsGoToVaultAndJournalAndTheFirstStays) {
  pseudonymizer_.record_custom_mapping(EntityType::DEVICE_ID, "1.2.840.1", "2.25.111");
  pseudonymizer_.record_custom_mapping(EntityType::DEVICE_ID, "1.2.840.1", "2.25.222");
  pseudonymizer_.record_custom_mapping(EntityType::DEVICE_ID, "1.2.840.1", "2.25.111");
  const std::string hash = pseudonymizer_._original_hash(EntityType::DEVICE_ID, "1.2.840.1");
  EXPECT_EQ(vault_.lookup_mapping(EntityType::DEVICE_ID, hash), "2.25.111");
  const std::vector<MappingExportRow> rows = journal_rows();
  // Three calls leave two rows: the journal keeps the differing second replacement, though the
  // vault ignores it, and the third call repeats the first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].replacement, "2.25.111");
  EXPECT_EQ(rows[0].case_id, "");

  // The vault is written even without a journal.
  Pseudonymizer without_journal(factory_, vault_);
  without_journal.record_custom_mapping(EntityType::DEVICE_ID, "1.2.840.2", "2.25.333");
  EXPECT_EQ(vault_.lookup_mapping(EntityType::DEVICE_ID,
                                  pseudonymizer_._original_hash(EntityType::DEVICE_ID, "1.2.840.2")),
            "2.25.333");
}

TEST_F(PseudonymizerTest, TransformTextSplicesByCodePointAndReturnsAscendingEntities) {
  // In code points the phone number starts at 20, but in UTF-8 bytes at 40, so splicing by byte
  // would cut in the wrong place.
  const std::string text = "患者张三于2024-01-05就诊，电话13800138000。";
  // Given out of order on purpose.
  std::vector<Entity> entities = {entity(EntityType::PHONE, 20, 31, "13800138000"),
                                  entity(EntityType::PERSON, 2, 4, "张三"),
                                  entity(EntityType::DATE, 5, 15, "2024-01-05")};
  const Pseudonymizer::TransformedText out = pseudonymizer_.transform_text(text, entities, "case-1");

  const std::string person = factory_.pseudonym(EntityType::PERSON, "张三");
  const std::string date = *shift_date_text("2024-01-05", factory_.date_shift_days("case-1"));
  const std::string phone = factory_.pseudonym(EntityType::PHONE, "13800138000");
  EXPECT_EQ(out.text, "患者" + person + "于" + date + "就诊，电话" + phone + "。");
  ASSERT_EQ(out.entities.size(), 3u);
  EXPECT_EQ(out.entities[0].entity_type, EntityType::PERSON);
  EXPECT_EQ(out.entities[0].replacement, person);
  EXPECT_EQ(out.entities[0].start, 2);  // offsets still refer to the given text
  EXPECT_EQ(out.entities[1].replacement, date);
  EXPECT_EQ(out.entities[2].replacement, phone);

  // The journal saw the replacements from the end of the text backwards.
  const std::vector<MappingExportRow> rows = journal_rows();
  // Working backwards keeps the offsets of earlier spans valid when a replacement differs in
  // length from its original.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].entity_type, "PHONE");
  EXPECT_EQ(rows[1].entity_type, "DATE");
  EXPECT_EQ(rows[2].entity_type, "PERSON");
}

TEST_F(PseudonymizerTest, TransformTextRefusesSpansItCannotSpliceSafely) {
  const std::string text = "张三 2024-01-05";
  // The spans 0 to 2 and 1 to 3 both claim code point 1.
  EXPECT_THROW(pseudonymizer_.transform_text(
                   text, {entity(EntityType::PERSON, 0, 2, "张三"), entity(EntityType::PERSON, 1, 3, "三 ")}, "c"),
               std::invalid_argument);
  // The text has 13 code points, so an end of 14 runs past it.
  EXPECT_THROW(pseudonymizer_.transform_text(text, {entity(EntityType::DATE, 3, 14, "2024-01-05x")}, "c"),
               std::invalid_argument);
  EXPECT_EQ(journal_.count(), 0);  // checked before anything is recorded

  // Adjacent spans are fine.
  const auto out = pseudonymizer_.transform_text(
      "张三李四", {entity(EntityType::PERSON, 2, 4, "李四"), entity(EntityType::PERSON, 0, 2, "张三")}, "c");
  // One span ends at 2 where the other starts; with exclusive ends they share no character.
  EXPECT_EQ(out.text, factory_.pseudonym(EntityType::PERSON, "张三") + factory_.pseudonym(EntityType::PERSON, "李四"));
}

}  // namespace
}  // namespace larkspan
