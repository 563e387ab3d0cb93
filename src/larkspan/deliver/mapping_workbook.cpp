/*
 * Streams original values and their replacements from a mapping journal into a spreadsheet, behind
 * an opening sheet of warnings and project facts. export_mapping_workbook drives it: it reads the
 * journal's counts, writes the facts, opens a mapping sheet, then passes each journal row to
 * append_row and finally saves. Cell text goes through write_text, which strips characters the
 * format cannot hold. The writer's counters decide when a further sheet starts and keep the
 * numbering continuous across sheets. Facts come first and save comes last, because rows are not
 * revisited once written.
 */
#include "larkspan/deliver/mapping_workbook.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/project/mapping_journal.hpp"

namespace larkspan {
namespace fs = std::filesystem;

// entity_label_zh picks a row by position and does not compare the stored type, so a row out of
// step with the enumeration would silently give the wrong label.
const std::array<std::pair<EntityType, std::string_view>, 22> ENTITY_LABELS_ZH = {{
    {EntityType::PERSON, "姓名"},
    {EntityType::PROVIDER, "医务人员"},
    {EntityType::PATIENT_ID, "病案号/患者编号"},
    {EntityType::GOVERNMENT_ID, "证件号"},
    {EntityType::PASSPORT, "护照号"},
    {EntityType::PHONE, "电话"},
    {EntityType::EMAIL, "电子邮箱"},
    {EntityType::ADDRESS, "地址"},
    {EntityType::ORGANIZATION, "机构"},
    {EntityType::FACILITY, "医疗机构"},
    {EntityType::DATE, "日期"},
    {EntityType::ACCOUNT, "账号"},
    {EntityType::IP_ADDRESS, "IP地址"},
    {EntityType::URL, "网址"},
    {EntityType::DEVICE_ID, "设备标识"},
    {EntityType::LICENSE, "许可证/执照"},
    {EntityType::BARCODE, "条码/二维码"},
    {EntityType::FACE, "人脸"},
    {EntityType::SIGNATURE, "签名"},
    {EntityType::SECRET, "密钥/口令"},
    {EntityType::QUASI_IDENTIFIER, "准标识符"},
    {EntityType::UNKNOWN_SENSITIVE, "其他敏感信息"},
}};

namespace {

constexpr lxw_color_t ALERT_FILL = 0xC00000;
constexpr lxw_color_t HEADER_FILL = 0x315B7D;
// Paired by index with MAPPING_HEADERS, so a new or moved column needs a change in both arrays and
// in append_row.
constexpr std::array<double, 6> MAPPING_COLUMN_WIDTHS = {10, 40, 34, 38, 30, 32};
constexpr double HEADER_ROW_HEIGHT = 30;
constexpr std::string_view NOT_RECORDED = "未记录";

void check(lxw_error error) { check_workbook(error, "mapping workbook"); }

// An explicit selection keeps the caller's order. The full list is sorted by text, so reordering
// the enumeration does not change the cell.
std::string selected_types_text(const std::optional<std::vector<std::string>>& selected) {
  if (selected && !selected->empty()) return join(*selected, ", ");
  std::vector<std::string> all;
  for (EntityType type : ENTITY_TYPE_ENUMERATION) all.emplace_back(to_string(type));
  std::sort(all.begin(), all.end());
  return join(all, ", ");
}

std::string discovered_types_text(const std::optional<std::vector<std::string>>& discovered) {
  if (discovered && !discovered->empty()) return join(*discovered, ", ");
  return std::string(NOT_RECORDED);
}

std::string discovery_complete_text(std::optional<bool> complete) {
  if (!complete) return std::string(NOT_RECORDED);
  return *complete ? "true" : "false";
}

// Stored type values outside the enumeration come only from a damaged journal; they still
// carry their value after " / " so a reader can see what was recorded.
std::string type_cell_text(std::string_view type_value) {
  // This label stands when the conversion below throws: an unknown value "FOO" becomes "其他敏感信息 /
  // FOO".
  std::string_view label = entity_label_zh(EntityType::UNKNOWN_SENSITIVE);
  try {
    label = entity_label_zh(entity_type_from_string(type_value));
  } catch (const std::invalid_argument&) {
  }
  std::string text(label);
  text += " / ";
  text += type_value;
  return text;
}

// Checked before the workbook's temporary is created.
std::int64_t positive_rows_per_sheet(std::int64_t rows) {
  // rows_per_sheet_ is declared before workbook_, and members are initialized in declaration
  // order, so a bad limit throws before any file exists. With a limit of 0, append_row would open
  // a new sheet for every row.
  if (rows < 1) throw std::invalid_argument("rows per mapping sheet must be positive");
  return rows;
}

lxw_format* add_format(lxw_workbook* workbook) {
  lxw_format* format = workbook_add_format(workbook);
  // The library reports this failure only as a null pointer, so an error code is supplied here to
  // reach the common error path.
  if (format == nullptr) check(LXW_ERROR_MEMORY_MALLOC_FAILED);
  return format;
}

// The returned format belongs to the workbook, which frees it; callers only keep the pointer. The
// white text needs a dark fill to stay readable.
lxw_format* label_format(lxw_workbook* workbook, lxw_color_t fill) {
  lxw_format* format = add_format(workbook);
  format_set_bold(format);
  format_set_font_color(format, LXW_COLOR_WHITE);
  format_set_pattern(format, LXW_PATTERN_SOLID);
  format_set_bg_color(format, fill);
  return format;
}

}  // namespace

std::string_view entity_label_zh(EntityType entity_type) {
  return ENTITY_LABELS_ZH.at(static_cast<std::size_t>(entity_type)).second;
}

std::string strip_xlsx_control_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xE5 would be negative and pass the "< 0x20"
    // test, so Chinese text would be dropped. Bytes of multi-byte characters are all 0x80 or
    // above, so filtering by byte cannot split one.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    kept.push_back(c);
  }
  return kept;
}

// The temporary path is built from the member output_path_, since the parameter has already been
// moved from. "out/map.xlsx" gives "out/.map.xlsx.larkspan-tmp"; a bare file name has no parent
// and uses ".". Staying in the same folder lets the final move be a rename within one file system.
MappingWorkbookWriter::MappingWorkbookWriter(fs::path output_path, std::int64_t rows_per_sheet)
    : output_path_(std::move(output_path)),
      rows_per_sheet_(positive_rows_per_sheet(rows_per_sheet)),
      workbook_(output_path_, (output_path_.has_parent_path() ? output_path_.parent_path() : fs::path(".")) /
                                  ("." + output_path_.filename().string() + ".larkspan-tmp"),
                "mapping workbook") {
  lxw_workbook* workbook = workbook_.get();
  // Each format is created once and shared by all cells of its kind, so the number of formats does
  // not grow with the rows.
  formats_.info_label_alert = label_format(workbook, ALERT_FILL);
  formats_.info_label = label_format(workbook, HEADER_FILL);
  formats_.info_value = add_format(workbook);
  format_set_text_wrap(formats_.info_value);
  format_set_align(formats_.info_value, LXW_ALIGN_VERTICAL_TOP);

  formats_.header = label_format(workbook, HEADER_FILL);
  format_set_align(formats_.header, LXW_ALIGN_CENTER);
  format_set_align(formats_.header, LXW_ALIGN_VERTICAL_CENTER);
  format_set_text_wrap(formats_.header);

  formats_.number = add_format(workbook);
  format_set_align(formats_.number, LXW_ALIGN_CENTER);
  format_set_align(formats_.number, LXW_ALIGN_VERTICAL_TOP);
  formats_.wrapped = add_format(workbook);
  format_set_align(formats_.wrapped, LXW_ALIGN_LEFT);
  format_set_align(formats_.wrapped, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(formats_.wrapped);
  formats_.plain = add_format(workbook);
  format_set_align(formats_.plain, LXW_ALIGN_LEFT);
  format_set_align(formats_.plain, LXW_ALIGN_VERTICAL_TOP);
}

void MappingWorkbookWriter::write_text(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column,
                                       std::string_view text, lxw_format* format) {
  // The library reads up to the first NUL, so stripping also keeps an embedded NUL from cutting
  // the value short. Writing as a string keeps a value such as "=1+1" as text instead of a
  // formula.
  const std::string clean = strip_xlsx_control_characters(text);
  check(worksheet_write_string(sheet, row, column, clean.c_str(), format));
}

void MappingWorkbookWriter::write_info_sheet(const MappingWorkbookFacts& facts, std::int64_t unique_count,
                                             std::int64_t row_total) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_.get(), std::string(MAPPING_INFO_SHEET).c_str());
  // Sheet names must be unique within a workbook, so a second call to this method ends here.
  if (sheet == nullptr) check(LXW_ERROR_SHEETNAME_ALREADY_USED);
  worksheet_set_tab_color(sheet, ALERT_FILL);
  check(worksheet_set_column(sheet, 0, 0, 26, nullptr));
  check(worksheet_set_column(sheet, 1, 1, 88, nullptr));

  const std::array<std::pair<std::string_view, std::string>, 17> entries = {{
      {"文件性质", "本文件含脱敏前原值，是敏感医疗数据对应表。"},
      {"禁止操作", "禁止上传云端模型、Agent、网盘、邮件或公共聊天。"},
      {"允许操作", "仅在授权的本地电脑中保存和核对。"},
      {"可分析文件夹", std::string(DATA_FOLDER_NAME)},
      {"文件清单SHA-256", facts.data_manifest_sha256},
      {"项目名称", facts.project_name},
      {"项目ID", facts.project_id},
      {"唯一映射条数", std::to_string(unique_count)},
      {"导出对应行数", std::to_string(row_total)},
      {"本次选择的脱敏类型", selected_types_text(facts.selected_entity_types)},
      {"选择来源", facts.selection_origin},
      {"资料分析发现的类型", discovered_types_text(facts.discovered_entity_types)},
      {"资料预分析是否完整", discovery_complete_text(facts.discovery_complete)},
      {"映射格式", std::string(MAPPING_SCHEMA)},
      {"生成时间", utc_now_iso()},
      {"关联病例ID", "仅用于同一原始日期在不同病例中采用不同日期偏移时消除歧义；该值本身已假名化。"},
      {"关联TraceID", "用于把同一病例内的日期映射精确关联到脱敏数据中的具体字段或单元格。"},
  }};
  // Rows go from top to bottom because a workbook in constant memory cannot return to a row
  // already flushed.
  for (std::uint32_t row = 0; row < entries.size(); ++row) {
    // The nature of the file, the ban and the allowed use stand out in red.
    lxw_format* label = row < 3 ? formats_.info_label_alert : formats_.info_label;
    write_text(sheet, row, 0, entries[row].first, label);
    write_text(sheet, row, 1, entries[row].second, formats_.info_value);
  }
}

void MappingWorkbookWriter::start_mapping_sheet() {
  // The count is still that of the finished sheets, so the first name ends in 1.
  const std::string name = std::string(MAPPING_SHEET_PREFIX) + std::to_string(mapping_sheet_count_ + 1);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_.get(), name.c_str());
  if (sheet == nullptr) check(LXW_ERROR_SHEETNAME_ALREADY_USED);
  worksheet_freeze_panes(sheet, 1, 0);
  for (std::uint16_t column = 0; column < MAPPING_COLUMN_WIDTHS.size(); ++column) {
    check(worksheet_set_column(sheet, column, column, MAPPING_COLUMN_WIDTHS[column], nullptr));
  }
  // The height is set before later rows are written, while the header row can still be changed.
  check(worksheet_set_row(sheet, 0, HEADER_ROW_HEIGHT, nullptr));
  for (std::uint16_t column = 0; column < MAPPING_HEADERS.size(); ++column) {
    write_text(sheet, 0, column, MAPPING_HEADERS[column], formats_.header);
  }
  // The state changes only after the header is complete. rows_written_ is left alone, so numbering
  // continues from the previous sheet.
  current_sheet_ = sheet;
  ++mapping_sheet_count_;
  rows_in_sheet_ = 0;
}

std::int64_t MappingWorkbookWriter::append_row(const MappingExportRow& row) {
  // With a limit of 2, rows 1 and 2 fill the first sheet; the third finds rows_in_sheet_ at 2,
  // opens the next sheet and lands on its row 1 with number 3.
  if (current_sheet_ == nullptr || rows_in_sheet_ >= rows_per_sheet_) start_mapping_sheet();
  // Row 0 holds the header, so data starts at index 1.
  const auto sheet_row = static_cast<std::uint32_t>(rows_in_sheet_ + 1);
  const std::int64_t number = rows_written_ + 1;
  write_text(current_sheet_, sheet_row, 0, std::to_string(number), formats_.number);
  write_text(current_sheet_, sheet_row, 1, type_cell_text(row.entity_type), formats_.wrapped);
  write_text(current_sheet_, sheet_row, 2, row.original_value, formats_.wrapped);
  write_text(current_sheet_, sheet_row, 3, row.replacement, formats_.wrapped);
  write_text(current_sheet_, sheet_row, 4, row.case_id, formats_.plain);
  write_text(current_sheet_, sheet_row, 5, row.trace_id, formats_.plain);
  // Both counters advance only after all six cells are written, so a row that throws is not
  // counted.
  ++rows_in_sheet_;
  rows_written_ = number;
  return number;
}

const fs::path& MappingWorkbookWriter::save() {
  workbook_.save();
  return output_path_;
}

fs::path export_mapping_workbook(MappingJournal& journal, const fs::path& output_path, const MappingWorkbookFacts& facts,
                                 const ProgressCallback& progress) {
  const auto report = [&progress](std::string_view message, double fraction) {
    if (progress) progress(message, fraction);
  };
  // Both totals are needed before the first row, as the facts sheet precedes the mappings. The
  // journal must therefore not change between these counts and the iteration.
  const std::int64_t unique_count = journal.count();
  const std::int64_t row_total = journal.export_count();

  MappingWorkbookWriter writer(output_path);
  writer.write_info_sheet(facts, unique_count, row_total);
  // Opened explicitly so that an empty journal still yields a mapping sheet with headers.
  writer.start_mapping_sheet();
  report("准备脱敏对应表 / Preparing mapping table", 0.01);
  journal.iter_export_rows([&](const MappingExportRow& row) {
    const std::int64_t number = writer.append_row(row);
    // For 12,000 rows this reports at 5,000, 10,000 and 12,000. With no rows the callback does not
    // run, so the division by row_total never sees zero.
    if (number % 5000 == 0 || number == row_total) {
      const std::string message =
          "写入对应表 " + std::to_string(number) + "/" + std::to_string(row_total) + " / Writing mapping rows";
      report(message, static_cast<double>(number) / static_cast<double>(row_total));
    }
  });
  // Completion is reported only after this returns; if it throws, the final message is not sent.
  writer.save();
  report("脱敏对应表完成 / Mapping table complete", 1.0);
  return output_path;
}

}  // namespace larkspan
