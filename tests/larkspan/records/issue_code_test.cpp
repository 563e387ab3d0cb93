/*
 * Ties issue codes to their stored text, to the defaults an issue takes from its code, and to the
 * summary built from a list of issues. Text conversion is checked in both directions and must
 * reject near misses. The summary test creates its issues through Issue::from_code, the same path
 * whose defaults are checked just before it.
 */
#include "larkspan/records/issue_code.hpp"

#include <gtest/gtest.h>

#include "larkspan/records/issue.hpp"
#include "larkspan/records/issue_summary.hpp"

namespace larkspan {
namespace {

// The texts are what run states, manifests, exclusion lists and reports hold; older run states
// must still read back.
TEST(IssueCode, StoredTextsReadBack) {
  const struct {
    IssueCode code;
    std::string_view text;
  } cases[] = {
      {IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT, "UNSUPPORTED_OR_UNSAFE_FORMAT"},
      {IssueCode::TEXT_DECODE_FAILED, "TEXT_DECODE_FAILED"},
      {IssueCode::RESIDUAL_ENTITY_IN_UNIT, "RESIDUAL_ENTITY_IN_UNIT"},
      {IssueCode::UNHANDLED_ADAPTER_FAILURE, "UNHANDLED_ADAPTER_FAILURE"},
      {IssueCode::SOURCE_CHANGED_DURING_PROCESSING, "SOURCE_CHANGED_DURING_PROCESSING"},
      {IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE, "BILINGUAL_NER_MODEL_UNAVAILABLE"},
      {IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED, "INDEPENDENT_RESIDUAL_SCAN_FAILED"},
      {IssueCode::INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED, "INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED"},
      {IssueCode::OUTPUT_MISSING_OR_UNSAFE, "OUTPUT_MISSING_OR_UNSAFE"},
      {IssueCode::OUTPUT_REOPEN_FAILED, "OUTPUT_REOPEN_FAILED"},
      {IssueCode::UNSPECIFIED_PARTIAL_SURFACE, "UNSPECIFIED_PARTIAL_SURFACE"},
      {IssueCode::WORKBOOK_ENGINE_FAILURE, "WORKBOOK_ENGINE_FAILURE"},
      {IssueCode::WORKBOOK_PARSE_FAILED, "WORKBOOK_PARSE_FAILED"},
      {IssueCode::LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION, "LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION"},
  };
  // Both directions run for each row, so a text changed on one side alone fails here. Changing it
  // on both sides fails too, since a stored record with the old text would no longer parse.
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(to_string(code), text);
    EXPECT_EQ(issue_code_from_string(text), code) << text;
  }
  // Matching is exact: lower case, a trailing space and empty text throw instead of mapping to
  // some fallback code.
  for (const std::string_view unknown : {"X", "", "text_decode_failed", "TEXT_DECODE_FAILED "}) {
    EXPECT_THROW(issue_code_from_string(unknown), std::invalid_argument) << unknown;
  }
}

TEST(IssueCode, IssueFromCodeTakesTheTableDefaults) {
  // The null locator passed here ends up as an empty object, while message, severity and status
  // are filled in from the code.
  const Issue issue = Issue::from_code(IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE, "LK-F-A", std::nullopt,
                                       Json(nullptr), std::string("ModelMissing"));
  EXPECT_EQ(issue.message, "Rules completed, but the optional bilingual NER model is unavailable; review is required.");
  EXPECT_EQ(issue.severity, Severity::HIGH);
  EXPECT_EQ(issue.status, SafetyStatus::NEEDS_REVIEW);
  EXPECT_EQ(issue.source_file_id, "LK-F-A");
  EXPECT_EQ(issue.locator, Json::object());
  EXPECT_EQ(issue.technical_detail, "ModelMissing");
  EXPECT_EQ(issue.to_dict()["code"], "BILINGUAL_NER_MODEL_UNAVAILABLE");
}

TEST(IssueSummary, CountsCodesInTextOrderWithTheirNotes) {
  const auto issue = [](IssueCode code) { return Issue::from_code(code); };
  // Declaration order differs from text order here: the summary follows the text.
  const std::vector<Issue> issues = {
      issue(IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT), issue(IssueCode::RESIDUAL_ENTITY_IN_UNIT),
      issue(IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE), issue(IssueCode::RESIDUAL_ENTITY_IN_UNIT)};
  // The repeated code becomes one line with its count, followed by its note once, indented by two
  // spaces. BILINGUAL_NER_MODEL_UNAVAILABLE has no note under it, and the text ends without a
  // newline.
  EXPECT_EQ(issue_summary(issues),
            "BILINGUAL_NER_MODEL_UNAVAILABLE × 1\n"
            "RESIDUAL_ENTITY_IN_UNIT × 2\n"
            "  某个输出单元在多轮自动补充脱敏后仍有疑似敏感实体。\n"
            "UNSUPPORTED_OR_UNSAFE_FORMAT × 1\n"
            "  当前版本不能安全解析该文件；原文件不会复制到脱敏数据目录。");
  EXPECT_EQ(issue_summary({}), "");
}

}  // namespace
}  // namespace larkspan
