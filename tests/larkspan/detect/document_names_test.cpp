#include "larkspan/detect/document_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector_fixtures.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

const ClinicalKeep& shipped_keep() {
  static const ClinicalKeep keep(asset_path({"rules", "clinical_keep.json"}));
  return keep;
}

Entity rule_finding(EntityType type, std::int64_t start, std::int64_t end, std::string text,
                    std::string detector = "rule", double confidence = 0.9) {
  return Entity{type, start, end, std::move(text), confidence, Severity::HIGH, std::move(detector), "test"};
}

// "text@start" of every added finding, line by line, for compact expectations.
std::vector<std::string> added_texts(const std::vector<std::vector<Entity>>& added) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < added.size(); ++i) {
    for (const Entity& finding : added[i]) {
      texts.push_back(std::to_string(i) + ":" + finding.text + "@" + std::to_string(finding.start));
    }
  }
  return texts;
}

std::vector<std::string> extend_lines(DocumentNames& names, const std::vector<std::string>& lines,
                                      const std::vector<std::vector<Entity>>& findings) {
  const std::vector<std::string_view> texts(lines.begin(), lines.end());
  return added_texts(names.extend(texts, findings, EnglishLexicon::shipped(), shipped_keep()));
}

// A conversation's speakers are people; a form's labels, a dialogue's roles and a timetable's
// meals, which stand before colons and times just as often, are not.
TEST(DocumentNames, ChatSpeakersAreNamesButLabelsRolesAndTimetablesAreNot) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"family chat without time stamps",
       {"建国：几点到？要空腹吗", "春梅：前一天晚上8点以后就不能吃了", "小军：我请好假了", "建国：好的 小军辛苦了"},
       {"0:建国@0", "1:春梅@0", "2:小军@0", "3:建国@0", "3:小军@6"}},
      {"speakers on lines of their own before their messages",
       {"大姐 07:02", "昨晚妈睡得不太好", "二哥 07:10", "又糊涂了？", "大姐 07:12", "说是谵妄"},
       {"0:大姐@0", "2:二哥@0", "4:大姐@0"}},
      {"time stamp before the speaker", {"10:02 王海燕：到了", "10:03 文静：好", "10:05 王海燕：在门口"},
       {"0:王海燕@6", "1:文静@6", "2:王海燕@6"}},
      {"a form's labels", {"姓名：张三", "性别：男", "主诉：头痛3天", "既往史：高血压", "过敏：无", "过敏：青霉素"}, {}},
      {"a dialogue's roles", {"医生：哪里不舒服？", "患者：头痛", "医生：多久了？", "家属：三天了"}, {}},
      {"a timetable", {"早餐 07:30", "午餐 11:30", "晚餐 17:30", "早餐 07:30"}, {}},
      {"one speaker alone is no conversation", {"建国：几点到？", "其他内容"}, {}},
      {"a message export's stamps and Latin speakers",
       {"[12/03/2026, 08:14] Sue Parker: mum had a bad night", "[12/03/2026, 08:20] Dave: ok ill call the ward",
        "12/03/2026, 09:02 - Kiri Walker: i can go at lunch", "12/03/2026, 9:05 PM - Dave: thanks kiri"},
       {"0:Sue Parker@20", "1:Dave@20", "2:Kiri Walker@20", "3:Dave@22", "3:kiri@35"}},
      {"a note's headings", {"Plan: cont abx", "Chief Complaint: cough", "Plan: d/c home", "BP: 120/80", "Dx: CAP"}, {}},
  };
  for (const Case& c : cases) {
    DocumentNames names;
    const std::vector<std::vector<Entity>> none(c.lines.size());
    EXPECT_EQ(extend_lines(names, c.lines, none), c.expected) << c.what;
  }
}

TEST(DocumentNames, NamesFoundOnceAreFoundWhereTheyRecur) {
  DocumentNames names;
  const std::vector<std::string> lines = {"Seen by Dr Feldstein today.", "Signature: ____ feldstein  Date: 11/02",
                                          "患者陶文静，女", "陶文静诉伤口渗液", "Feldstein's note reviewed"};
  std::vector<std::vector<Entity>> findings(lines.size());
  findings[0].push_back(rule_finding(EntityType::PROVIDER, 11, 20, "Feldstein"));
  findings[2].push_back(rule_finding(EntityType::PERSON, 2, 5, "陶文静"));
  EXPECT_EQ(extend_lines(names, lines, findings),
            (std::vector<std::string>{"1:feldstein@16", "3:陶文静@0", "4:Feldstein@0"}));

  // A later block of the same document still knows them; a new document does not.
  EXPECT_EQ(extend_lines(names, {"call Feldstein re 陶文静"}, {{}}),
            (std::vector<std::string>{"0:Feldstein@5", "0:陶文静@18"}));
  DocumentNames other;
  EXPECT_TRUE(extend_lines(other, {"call Feldstein re 陶文静"}, {{}}).empty());
}

// What is not followed through a document: ordinary words and titles that were part of a name,
// capital initials, the model's unsure or half names, weekdays, and an occurrence that overlaps a
// finding of its own text.
TEST(DocumentNames, FollowsOnlyWordsThatCanOnlyBeTheName) {
  DocumentNames names;
  const std::vector<std::string> lines = {"its will chadwick, Dr RKS aware", "麻醉医师核对，周五复查", "thx will, Chadwick  RKS",
                                          "麻醉满意 周五见", "Dr Chadwick"};
  std::vector<std::vector<Entity>> findings(lines.size());
  findings[0].push_back(rule_finding(EntityType::PERSON, 4, 17, "will chadwick"));
  findings[0].push_back(rule_finding(EntityType::PROVIDER, 19, 25, "Dr RKS"));
  findings[1].push_back(rule_finding(EntityType::PERSON, 0, 2, "麻醉", "onnx-pii", 0.99));
  findings[1].push_back(rule_finding(EntityType::PERSON, 7, 9, "周五"));
  findings[4].push_back(rule_finding(EntityType::PROVIDER, 0, 11, "Dr Chadwick"));
  EXPECT_EQ(extend_lines(names, lines, findings), (std::vector<std::string>{"2:Chadwick@10"}));
  EXPECT_EQ(names.latin_words().size(), 1u);
  EXPECT_TRUE(names.han_names().empty());
}

// The model calls surgical words and devices names too: its names are followed only when it is
// sure, and they read as names beyond its word (a full name of uncommon words, or a word after a
// title).
TEST(DocumentNames, FollowsTheModelOnlyWhereItsNamesReadAsNames) {
  struct Case {
    const char* finding;
    std::string line;
    double confidence;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"Nkechi Okafor", "seen with Nkechi Okafor", 0.95, true},
      {"Amplatz", "Dr. Amplatz called", 0.95, true},
      {"Amplatz", "the Amplatz was placed", 0.99, false},
      {"Nkechi Okafor", "seen with Nkechi Okafor", 0.85, false},
      {"buccal mucosa", "the buccal mucosa", 0.93, false},
      {"French Gastrostomy", "a 16 French Gastrostomy", 0.93, false},
      {"欧阳建华", "家属欧阳建华签字", 0.97, true},
      {"欧阳建华", "家属欧阳建华签字", 0.92, false},
      {"安全核", "手术安全核查表", 0.92, false},
  };
  for (const Case& c : cases) {
    DocumentNames names;
    const auto start = static_cast<std::int64_t>(to_utf32(c.line).find(to_utf32(c.finding)));
    std::vector<std::vector<Entity>> findings(1);
    findings[0].push_back(rule_finding(EntityType::PERSON, start, start + static_cast<std::int64_t>(to_utf32(c.finding).size()),
                                       c.finding, "onnx-pii", c.confidence));
    extend_lines(names, {c.line}, findings);
    EXPECT_EQ(!names.latin_words().empty() || !names.han_names().empty(), c.followed) << c.finding << " in " << c.line;
  }
}

// A full name's initials stand for it in the same document, unless they spell a clinical
// abbreviation ("MS" of Mary Smith) or a word.
TEST(DocumentNames, FullNamesGiveTheirInitials) {
  DocumentNames names;
  const std::vector<std::string> lines = {"S-102 | 03-0102 | KP", "S-103 | -       | TM | MS", "done - KP, cc AB",
                                          "Coordinators: Kimberly Pettigrew, Tomás Medina; Mary Smith"};
  std::vector<std::vector<Entity>> findings(lines.size());
  findings[3].push_back(rule_finding(EntityType::PROVIDER, 14, 31, "Kimberly Pettigrew"));
  findings[3].push_back(rule_finding(EntityType::PROVIDER, 33, 45, "Tomás Medina"));
  findings[3].push_back(rule_finding(EntityType::PROVIDER, 47, 57, "Mary Smith"));
  EXPECT_EQ(extend_lines(names, lines, findings),
            (std::vector<std::string>{"0:KP@18", "1:TM@18", "2:KP@7"}));
}

// Whoever signs after a closing line, even by a word that is ordinary English ("will"); a team,
// a sentence or a closing in running text signs nothing.
TEST(DocumentNames, TheLineAfterAClosingIsSigned) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"best # is her cell.", "thx", "will"}, {"2:will@0"}},
      {{"Thanks!", "", "Bea", "--"}, {"2:Bea@0"}},
      {{"Kind regards,", "Orla Kinsella, MSc | Data Manager"}, {"1:Orla Kinsella@0"}},
      {{"thanks", "sam RN"}, {"1:sam@0"}},
      {{"此致敬礼", "王建军"}, {"1:王建军@0"}},
      {{"Thanks,", "The Cardiology Team"}, {}},
      {{"Thanks for sending. Quick q's:", "Orla"}, {}},
      {{"Regards,", "Sent from my iPhone"}, {}},
  };
  for (const Case& c : cases) {
    DocumentNames names;
    const std::vector<std::vector<Entity>> none(c.lines.size());
    EXPECT_EQ(extend_lines(names, c.lines, none), c.expected) << c.lines.front();
  }
}

// A record number found once is found wherever else it stands alone; not inside a longer code,
// and not a short number that could be anything.
TEST(DocumentNames, CodesFoundOnceAreFoundWhereTheyRecur) {
  DocumentNames names;
  const std::vector<std::string> lines = {"Subject: 12-0047 V4 window; bed 12", "re 12-0047 (init M.A.D.), bed 12",
                                          "X12-00478 and 12-0047b are others", "住院号0931217，复诊带0931217"};
  std::vector<std::vector<Entity>> findings(lines.size());
  findings[0].push_back(rule_finding(EntityType::PATIENT_ID, 9, 16, "12-0047"));
  findings[0].push_back(rule_finding(EntityType::PATIENT_ID, 32, 34, "12"));
  findings[3].push_back(rule_finding(EntityType::PATIENT_ID, 3, 10, "0931217"));
  EXPECT_EQ(extend_lines(names, lines, findings), (std::vector<std::string>{"1:12-0047@3", "3:0931217@14"}));
}

TEST(DocumentNames, MalformedTextGetsNothingAndLengthsMustAgree) {
  DocumentNames names;
  const std::string bad = "Feldstein \xC3";
  std::vector<std::vector<Entity>> findings(2);
  findings[0].push_back(rule_finding(EntityType::PERSON, 0, 9, "Feldstein"));
  EXPECT_EQ(extend_lines(names, {"Feldstein", bad}, findings), std::vector<std::string>{});
  const std::vector<std::string_view> texts = {"a"};
  EXPECT_THROW(names.extend(texts, {}, EnglishLexicon::shipped(), shipped_keep()), std::invalid_argument);
}

// Through the ensemble: a recurrence standing as an eponym is dropped, and the run's selection and
// the caller's limit both hold.
TEST(DocumentNames, EnsembleDropsEponymsAndHonoursTheSelection) {
  auto model = std::make_unique<testing::ScriptedModel>(
      std::vector<testing::ScriptedModel::Script>{{"Zimmer", EntityType::PERSON, Severity::HIGH, 0.99}});
  DetectorEnsemble ensemble(testing::small_rule_pack(), std::move(model));
  const std::vector<std::string_view> texts = {"Ambulated with Zimmer + supervision", "Sit-stand with Zimmer frame",
                                               "Zimmer aware"};
  std::vector<std::vector<Entity>> findings(texts.size());
  findings[0].push_back(rule_finding(EntityType::PERSON, 15, 21, "Zimmer"));
  {
    DocumentNames memory;
    EXPECT_EQ(added_texts(ensemble.detect_in_document(texts, findings, memory)),
              std::vector<std::string>{"2:Zimmer@0"});
  }
  {
    DocumentNames memory;
    EXPECT_TRUE(ensemble.detect_in_document(texts, findings, memory, EntityTypeSet{EntityType::PHONE}).front().empty());
  }
  {
    DocumentNames memory;
    EntityFilteringDetector phones_only(ensemble, EntityTypeSet{EntityType::PHONE});
    const auto added = phones_only.detect_in_document(texts, findings, memory);
    EXPECT_TRUE(added_texts(added).empty());
  }
  {
    // A recurring name may be a provider's or a patient's: with one kind chosen, none is followed.
    DocumentNames memory;
    EXPECT_TRUE(added_texts(ensemble.detect_in_document(texts, findings, memory, EntityTypeSet{EntityType::PROVIDER}))
                    .empty());
    EXPECT_TRUE(added_texts(ensemble.detect_in_document(texts, findings, memory, EntityTypeSet{EntityType::PERSON}))
                    .empty());
  }
  DocumentNames memory;
  EXPECT_THROW(ensemble.detect_in_document(texts, {}, memory), std::invalid_argument);
}

}  // namespace
}  // namespace larkspan
