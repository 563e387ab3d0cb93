/*
 * Keeps the fixed facts of issue codes in one constexpr table and answers lookups by code or by
 * stored text from it. Issue::from_code copies message, severity and status out of a row when an
 * issue is made, while the summaries look up the Chinese note only when they print. Editing a
 * message therefore affects issues made afterwards, but editing a note changes how existing issues
 * are shown too. The table has static storage and its texts are literals, so views into it stay
 * valid as long as the program runs.
 */
#include "larkspan/records/issue_code.hpp"

#include <array>

#include "larkspan/base/enum_table.hpp"

namespace larkspan {
namespace {

// Severity and status are set separately: HIGH appears with PARTIAL, NEEDS_REVIEW and BLOCKED,
// whereas the CRITICAL rows here are all BLOCKED. Messages need not be unique:
// OUTPUT_MISSING_OR_UNSAFE, ACTIVE_CONTAINER_PART_REMAINS and EXTERNAL_RELATIONSHIP_REMAINS share
// one, so only the code tells them apart. The texts are fixed and hold no file name or source
// value. An empty explanation_zh makes the summaries skip the note. Changing a `text` changes the
// stored form, so data written with the old spelling would no longer match. Long messages are
// split into adjacent literals that join without a separator, so each piece but the last must end
// with its own space.
constexpr std::array<IssueCodeFacts, 21> ISSUE_CODES = {{
    {.code = IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT,
     .text = "UNSUPPORTED_OR_UNSAFE_FORMAT",
     .message = "This file cannot be safely enumerated by this LarkSpan build and was not exported.",
     .severity = Severity::HIGH,
     .status = SafetyStatus::PARTIAL,
     .explanation_zh = "当前版本不能安全解析该文件；原文件不会复制到脱敏数据目录。"},
    {.code = IssueCode::TEXT_DECODE_FAILED,
     .text = "TEXT_DECODE_FAILED",
     .message = "The text file could not be decoded without guessing or loss.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::RESIDUAL_ENTITY_IN_UNIT,
     .text = "RESIDUAL_ENTITY_IN_UNIT",
     .message = "A generated unit still contains a detectable sensitive entity.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = "某个输出单元在多轮自动补充脱敏后仍有疑似敏感实体。"},
    {.code = IssueCode::UNHANDLED_ADAPTER_FAILURE,
     .text = "UNHANDLED_ADAPTER_FAILURE",
     .message = "This source failed closed during local processing.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::SOURCE_CHANGED_DURING_PROCESSING,
     .text = "SOURCE_CHANGED_DURING_PROCESSING",
     .message = "The source changed while it was being processed.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE,
     .text = "BILINGUAL_NER_MODEL_UNAVAILABLE",
     .message = "Rules completed, but the optional bilingual NER model is unavailable; review is required.",
     .severity = Severity::HIGH,
     .status = SafetyStatus::NEEDS_REVIEW,
     .explanation_zh = ""},
    {.code = IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED,
     .text = "INDEPENDENT_RESIDUAL_SCAN_FAILED",
     .message = "The generated artifact contains a residual sensitive entity.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = "独立复检仍识别到可能的敏感实体，已停止外发。"},
    {.code = IssueCode::INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED,
     .text = "INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED",
     .message = "The generated artifact exceeded the bounded residual remediation limit and remains blocked.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::OUTPUT_MISSING_OR_UNSAFE,
     .text = "OUTPUT_MISSING_OR_UNSAFE",
     .message = "Independent output integrity verification failed.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::OUTPUT_REOPEN_FAILED,
     .text = "OUTPUT_REOPEN_FAILED",
     .message = "A generated artifact could not be reopened for independent verification.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    // Named by the exclusions list for a non-passing result that carries no issue of its own.
    {.code = IssueCode::UNSPECIFIED_PARTIAL_SURFACE,
     .text = "UNSPECIFIED_PARTIAL_SURFACE",
     .message = "The surface could not be safely processed; no original content was copied.",
     .severity = Severity::MODERATE,
     .status = SafetyStatus::PARTIAL,
     .explanation_zh = ""},
    {.code = IssueCode::WORKBOOK_ENGINE_FAILURE,
     .text = "WORKBOOK_ENGINE_FAILURE",
     .message = "The local workbook reader stopped abnormally; the file failed closed and the original is unchanged.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = "本地工作簿读取组件异常退出；任务已失败关闭，原文件未修改，并已保存隐私安全诊断。"},
    {.code = IssueCode::WORKBOOK_PARSE_FAILED,
     .text = "WORKBOOK_PARSE_FAILED",
     .message = "The workbook could not be enumerated safely.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = "工作簿无法安全读取；本文件未导出，但同批其他文件继续处理。"},
    {.code = IssueCode::LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION,
     .text = "LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION",
     .message = "Cell values can be extracted, but this legacy workbook container does not allow LarkSpan to prove "
                "that comments, macros, links, and other hidden surfaces were completely enumerated. Those surfaces "
                "are omitted from the rebuilt workbook and recorded in the exclusions report.",
     .severity = Severity::HIGH,
     .status = SafetyStatus::PARTIAL,
     .explanation_zh = "旧版 .xls/.xlsb 的可读单元格会继续脱敏；"
                       "无法枚举的批注、宏、外链等隐藏表面不会复制到派生文件，并会记录在未处理说明中。"},
    {.code = IssueCode::SOURCE_UNREADABLE,
     .text = "SOURCE_UNREADABLE",
     .message = "The source could not be read (no permission or a read error) and was not processed.",
     .severity = Severity::HIGH,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = "无法读取该源文件或文件夹（无权限或读取出错）；未处理，其余文件继续。"},
    {.code = IssueCode::SOURCE_NOT_A_REGULAR_FILE,
     .text = "SOURCE_NOT_A_REGULAR_FILE",
     .message = "The source is not a regular file (a pipe, socket or device) and was not read.",
     .severity = Severity::MODERATE,
     .status = SafetyStatus::PARTIAL,
     .explanation_zh = "该源不是普通文件（管道、套接字或设备），未读取。"},
    {.code = IssueCode::TABLE_DECODE_FAILED,
     .text = "TABLE_DECODE_FAILED",
     .message = "The delimited table encoding could not be recognized safely.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::WORKBOOK_HAS_NO_SHEETS,
     .text = "WORKBOOK_HAS_NO_SHEETS",
     .message = "The workbook contains no readable worksheets.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::OPENXML_SECONDARY_SCAN_FAILED,
     .text = "OPENXML_SECONDARY_SCAN_FAILED",
     .message = "The workbook secondary surface scan failed; unsupported hidden surfaces were omitted from the rebuilt "
                "workbook.",
     .severity = Severity::HIGH,
     .status = SafetyStatus::PARTIAL,
     .explanation_zh = ""},
    {.code = IssueCode::ACTIVE_CONTAINER_PART_REMAINS,
     .text = "ACTIVE_CONTAINER_PART_REMAINS",
     .message = "Independent output integrity verification failed.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
    {.code = IssueCode::EXTERNAL_RELATIONSHIP_REMAINS,
     .text = "EXTERNAL_RELATIONSHIP_REMAINS",
     .message = "Independent output integrity verification failed.",
     .severity = Severity::CRITICAL,
     .status = SafetyStatus::BLOCKED,
     .explanation_zh = ""},
}};

static_assert(rows_in_declaration_order(ISSUE_CODES, &IssueCodeFacts::code));
static_assert(static_cast<std::size_t>(IssueCode::EXTERNAL_RELATIONSHIP_REMAINS) + 1 ==
              ISSUE_CODES.size());

}  // namespace

// Hands out a reference into the constant table, so callers may keep it or views of its members
// without copying. Code that needs an owned string, such as Issue::from_code, makes its own copy.
const IssueCodeFacts& facts_of(IssueCode code) { return row_of(ISSUE_CODES, code); }

// The view points at a string literal, not at a temporary, which is why issue_summary can use it
// as a map key.
std::string_view to_string(IssueCode code) { return facts_of(code).text; }

// Works on the same table as to_string, so the spelling of a code is written in one place for both
// directions. The last argument is the label used in the error message.
IssueCode issue_code_from_string(std::string_view text) {
  return member_of_text(ISSUE_CODES, &IssueCodeFacts::code, text, "issue code");
}

}  // namespace larkspan
