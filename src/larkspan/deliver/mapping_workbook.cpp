/*
 * Writes the table of original values and their replacements as an .xlsx workbook. The export
 * function takes the counts from the journal, writes an information sheet and then streams the
 * rows into as many mapping sheets as they need. The XML of a mapping sheet gathers in one buffer
 * that goes to the zip archive in pieces, so memory does not grow with the number of rows. The
 * information sheet has to come first, because the row total it records fixes the extent stated at
 * the top of each mapping sheet. The archive is a temporary file until save publishes it; a writer
 * destroyed before that removes it.
 */
#include "larkspan/deliver/mapping_workbook.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/spreadsheet/private_workbook.hpp"
#include "larkspan/spreadsheet/xml_text.hpp"
#include "larkspan/spreadsheet/zip_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;

// The label lookup uses the enumeration value as the index and does not compare the first member
// of the pair. The entries must therefore stand in the order of the enumeration, and a new type
// needs its entry at the matching position.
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

constexpr double HEADER_ROW_HEIGHT = 30;
constexpr std::string_view NOT_RECORDED = "未记录";
// Counted in code points after control characters are removed, not in bytes.
constexpr std::size_t MAX_TEXT_CHARACTERS = 32767;
// A streamed sheet's rows reach the deflater in pieces of about this size.
constexpr std::size_t STREAM_PIECE = 1 << 18;


// Cell formats, by their index in the styles part.
enum Format : int {
  // The numbers are positions in the cellXfs list of the styles part, where index 0 is the default
  // format. A new format needs an entry at the same position there and a higher cellXfs count.
  INFO_LABEL_ALERT = 1,  // bold white on the alert red
  INFO_LABEL = 2,        // bold white on the header blue
  INFO_VALUE = 3,        // wrapped, top
  HEADER = 4,            // bold white on blue, centred both ways, wrapped
  NUMBER = 5,            // centred, top
  WRAPPED = 6,           // left, top, wrapped
  PLAIN = 7,             // left, top
};

// Fonts: the default, bold white. Fills: the two every workbook has, then red C00000 and blue
// 315B7D.
constexpr std::string_view STYLES_PART =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/>"
    "<scheme val=\"minor\"/></font><font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"Calibri\"/>"
    "<family val=\"2\"/><scheme val=\"minor\"/></font></fonts>"
    "<fills count=\"4\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/>"
    "</fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFC00000\"/><bgColor indexed=\"64\"/></patternFill>"
    "</fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF315B7D\"/><bgColor indexed=\"64\"/>"
    "</patternFill></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"8\">"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment vertical=\"top\" wrapText=\"1\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\""
    " applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\" wrapText=\"1\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment horizontal=\"center\" vertical=\"top\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment horizontal=\"left\" vertical=\"top\" wrapText=\"1\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment horizontal=\"left\" vertical=\"top\"/></xf>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\""
    " defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>";

[[noreturn]] void refuse(const char* reason) {
  throw std::runtime_error(std::string("mapping workbook could not be written: ") + reason);
}




// One text cell (an empty text leaves the cell out, formatted or not, as an empty cell).
void append_cell(std::string& xml, char column, std::uint64_t row, std::string_view text, Format format) {
  // A text has no more code points than bytes, so the cheap size test spares short texts the copy
  // and the count. A text of 12,000 three-byte ideographs has 36,000 bytes and is counted, but
  // passes with 12,000 characters.
  if (text.size() > MAX_TEXT_CHARACTERS && code_point_count(strip_xlsx_control_characters(text)) > MAX_TEXT_CHARACTERS) {
    refuse("String exceeds Excel's limit of 32,767 characters.");
  }
  xml += "<c r=\"";
  // The column is a single letter, which limits a sheet to the columns A to Z.
  xml.push_back(column);
  append_decimal(xml, row);
  xml += "\" s=\"";
  append_decimal(xml, static_cast<std::uint64_t>(format));
  if (text.empty()) {
    xml += "\"/>";
    return;
  }
  // Without xml:space="preserve" a reader may drop white space at the ends of a value, and the
  // table would no longer show the exact original. front and back need a text that is not empty,
  // which the return above ensures. Inline strings keep each value in its own cell, so rows can be
  // streamed without a shared string table.
  xml += is_xml_space(text.front()) || is_xml_space(text.back()) ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                           : "\" t=\"inlineStr\"><is><t>";
  append_xml_escaped(xml, text);
  xml += "</t></is></c>";
}

// Widths as spreadsheet programs store them: the visible characters plus the cell padding.
std::string columns_part(std::initializer_list<double> widths) {
  std::string xml = "<cols>";
  int column = 0;
  for (const double width : widths) {
    ++column;
    char text[96];
    // Columns count from 1, and each width gets its own element. A width of 26 becomes 26.7109375
    // and is written with seven digits as 26.71094.
    std::snprintf(text, sizeof text, "<col min=\"%d\" max=\"%d\" width=\"%.7g\" customWidth=\"1\"/>", column, column,
                  width + 0.7109375);
    xml += text;
  }
  return xml + "</cols>";
}


// `rows` counts the sheet's rows, header included; readers take the sheet's extent from it.
std::string sheet_start(std::string_view properties, char last_column, std::uint64_t rows, std::string_view view,
                        std::string_view columns) {
  // The elements follow the order the worksheet schema prescribes: properties, dimension, views,
  // default format, columns, data. The result ends with sheetData open, so rows can be appended
  // until SHEET_END closes it. A last column of F with 5001 rows gives the extent A1:F5001.
  std::string xml(XML_DECLARATION);
  xml += "<worksheet xmlns=\"" + std::string(MAIN_NAMESPACE) + "\" xmlns:r=\"" + std::string(RELATIONSHIP_NAMESPACE) +
         "\">";
  xml += properties;
  xml += "<dimension ref=\"A1:";
  xml.push_back(last_column);
  append_decimal(xml, rows);
  xml += "\"/><sheetViews>";
  xml += view;
  xml += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  xml += columns;
  xml += "<sheetData>";
  return xml;
}

// Closes the elements that sheet_start leaves open; page margins have to follow the data.
constexpr std::string_view SHEET_END = "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\""
                                       " bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>";

std::string selected_types_text(const std::optional<std::vector<std::string>>& selected) {
  // A missing and an empty selection are treated alike: both list all types. An explicit selection
  // keeps its own order, while the full list is sorted by name.
  if (selected && !selected->empty()) return join(*selected, ", ");
  std::vector<std::string> all;
  for (EntityType type : ENTITY_TYPE_ENUMERATION) all.emplace_back(to_string(type));
  std::sort(all.begin(), all.end());
  return join(all, ", ");
}

std::string discovered_types_text(const std::optional<std::vector<std::string>>& discovered) {
  // An empty list reads as not recorded, the same as a missing one.
  if (discovered && !discovered->empty()) return join(*discovered, ", ");
  return std::string(NOT_RECORDED);
}

std::string discovery_complete_text(std::optional<bool> complete) {
  // An absent value is kept apart from false, so that an analysis nobody recorded does not look
  // like an incomplete one.
  if (!complete) return std::string(NOT_RECORDED);
  return *complete ? "true" : "false";
}

// Stored type values outside the enumeration come only from a damaged journal; they still
// carry their value after " / " so a reader can see what was recorded.
std::string type_cell_text(std::string_view type_value) {
  // The fallback label stands unless the conversion below succeeds. Only std::invalid_argument is
  // absorbed; other exceptions leave the function.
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
  if (rows < 1) throw std::invalid_argument("rows per mapping sheet must be positive");
  // The value is returned so that the check can run inside the constructor's initialiser list. The
  // clamp that computes a sheet's extent needs an upper bound that is not negative.
  return rows;
}

}  // namespace

std::string_view entity_label_zh(EntityType entity_type) {
  // A value beyond the table makes at() throw std::out_of_range.
  return ENTITY_LABELS_ZH.at(static_cast<std::size_t>(entity_type)).second;
}

std::string strip_xlsx_control_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // XML 1.0 allows no characters below 20 except tab, line feed and carriage return. Testing
    // single bytes is enough, since every byte of a multi-byte UTF-8 character is 80 or above.
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    kept.push_back(c);
  }
  return kept;
}

// The temporary lies in the folder of the output under a hidden name: out/map.xlsx is built as
// out/.map.xlsx.larkspan-tmp, and a bare file name uses the current folder. Its name is derived
// from output_path_, so that member must be declared before temporary_.
MappingWorkbookWriter::MappingWorkbookWriter(fs::path output_path, std::int64_t rows_per_sheet)
    : output_path_(std::move(output_path)),
      temporary_((output_path_.has_parent_path() ? output_path_.parent_path() : fs::path(".")) /
                 ("." + output_path_.filename().string() + ".larkspan-tmp")),
      rows_per_sheet_(positive_rows_per_sheet(rows_per_sheet)) {
  // A leftover of the temporary's name is replaced, never written through.
  if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
    // ENOENT is the ordinary case of no leftover. Other errors stop here, before an archive is
    // opened.
    throw std::system_error(errno, std::generic_category(), "cannot replace " + temporary_.string());
  }
  // The fastest compression level, at the price of a larger file.
  archive_ = std::make_unique<ZipWriter>(temporary_, Z_BEST_SPEED);
}

MappingWorkbookWriter::~MappingWorkbookWriter() {
  if (!saved_) {
    // The archive object is destroyed before its file is removed, so it cannot touch the file
    // afterwards.
    archive_.reset();
    ::unlink(temporary_.c_str());
  }
}

void MappingWorkbookWriter::write_info_sheet(const MappingWorkbookFacts& facts, std::int64_t unique_count,
                                             std::int64_t row_total) {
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
  // This sheet has no heading row, so its extent equals the number of entries, A1:B17. tabSelected
  // makes it the sheet shown when the workbook opens.
  std::string xml = sheet_start("<sheetPr><tabColor rgb=\"FFC00000\"/></sheetPr>", 'B', entries.size(),
                                "<sheetView tabSelected=\"1\" workbookViewId=\"0\"/>", columns_part({26, 88}));
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::uint64_t row = index + 1;
    xml += "<row r=\"";
    append_decimal(xml, row);
    xml += "\">";
    // The nature of the file, the ban and the allowed use stand out in red.
    append_cell(xml, 'A', row, entries[index].first, index < 3 ? INFO_LABEL_ALERT : INFO_LABEL);
    append_cell(xml, 'B', row, entries[index].second, INFO_VALUE);
    xml += "</row>";
  }
  xml += SHEET_END;
  // Closes a mapping sheet that may still be open before a new archive member begins; does nothing
  // when this sheet is the first.
  end_mapping_sheet();
  // The part is numbered by the names listed so far, and the name is added afterwards.
  // start_mapping_sheet keeps the same order, so names and parts stay in step.
  archive_->begin_member(xlsx_sheet_part(sheet_names_.size()));
  archive_->write(xml);
  archive_->end_member();
  sheet_names_.emplace_back(MAPPING_INFO_SHEET);
  // start_mapping_sheet derives each sheet's extent from this total, so it must be set before the
  // first mapping sheet begins.
  announced_rows_ = row_total;
}

void MappingWorkbookWriter::start_mapping_sheet() {
  // The previous sheet is checked and closed before its counters are replaced below.
  end_mapping_sheet();
  const std::string name = std::string(MAPPING_SHEET_PREFIX) + std::to_string(mapping_sheet_count_ + 1);
  archive_->begin_member(xlsx_sheet_part(sheet_names_.size()));
  streaming_ = true;
  sheet_names_.push_back(name);
  // Each sheet's extent is stated before its rows; the rows announced on the first sheet tell it.
  expected_in_sheet_ = std::clamp<std::int64_t>(announced_rows_ - rows_written_, 0, rows_per_sheet_);
  // One row more than expected, for the heading. With 12,000 rows announced and 5,000 per sheet,
  // the third sheet expects 12,000 - 10,000 = 2,000 rows and states A1:F2001. The pane keeps the
  // heading row visible while scrolling.
  xml_ = sheet_start("", 'F', static_cast<std::uint64_t>(expected_in_sheet_ + 1),
                     "<sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\""
                     " state=\"frozen\"/><selection pane=\"bottomLeft\"/></sheetView>",
                     columns_part({10, 40, 34, 38, 30, 32}));
  xml_ += "<row r=\"1\" ht=\"";
  append_decimal(xml_, static_cast<std::uint64_t>(HEADER_ROW_HEIGHT));
  xml_ += "\" customHeight=\"1\">";
  // The headings, the six widths above, the last column F and the cells in append_row describe the
  // same columns and have to change together.
  for (std::size_t column = 0; column < MAPPING_HEADERS.size(); ++column) {
    append_cell(xml_, static_cast<char>('A' + column), 1, MAPPING_HEADERS[column], HEADER);
  }
  xml_ += "</row>";
  ++mapping_sheet_count_;
  rows_in_sheet_ = 0;
}

std::int64_t MappingWorkbookWriter::append_row(const MappingExportRow& row) {
  // A full sheet is replaced when the next row arrives, not when it fills up, so a total that
  // divides evenly leaves no empty sheet at the end.
  if (!streaming_ || rows_in_sheet_ >= rows_per_sheet_) start_mapping_sheet();
  // Sheet rows count from 1 and the heading holds row 1, so the first data row is row 2 in each
  // sheet.
  const auto sheet_row = static_cast<std::uint64_t>(rows_in_sheet_ + 2);
  // The number runs on across sheets: at 5,000 rows per sheet, row 5,001 stands in row 2 of the
  // second sheet.
  const std::int64_t number = rows_written_ + 1;
  char digits[24];
  // 24 characters hold any 64-bit integer with its sign, so the conversion cannot fail. to_chars
  // adds no terminator, which is why the view below gets its length.
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  xml_ += "<row r=\"";
  append_decimal(xml_, sheet_row);
  xml_ += "\">";
  append_cell(xml_, 'A', sheet_row, std::string_view(digits, static_cast<std::size_t>(end - digits)), NUMBER);
  append_cell(xml_, 'B', sheet_row, type_cell_text(row.entity_type), WRAPPED);
  append_cell(xml_, 'C', sheet_row, row.original_value, WRAPPED);
  append_cell(xml_, 'D', sheet_row, row.replacement, WRAPPED);
  append_cell(xml_, 'E', sheet_row, row.case_id, PLAIN);
  append_cell(xml_, 'F', sheet_row, row.trace_id, PLAIN);
  xml_ += "</row>";
  // Tested after a complete row, so a piece may exceed the limit by part of its last row.
  if (xml_.size() >= STREAM_PIECE) flush_rows();
  ++rows_in_sheet_;
  rows_written_ = number;
  return number;
}

void MappingWorkbookWriter::flush_rows() {
  archive_->write(xml_);
  xml_.clear();
}

void MappingWorkbookWriter::end_mapping_sheet() {
  // Makes the call harmless when no mapping sheet is open, so each path that begins a sheet or
  // saves can call it first.
  if (!streaming_) return;
  // A sheet whose stated extent is wrong would read as cut short in some readers.
  if (rows_in_sheet_ != expected_in_sheet_) refuse("the rows written differ from the count announced");
  xml_ += SHEET_END;
  // The buffered rest has to reach the archive while the member is still open.
  flush_rows();
  archive_->end_member();
  streaming_ = false;
}

const fs::path& MappingWorkbookWriter::save() {
  if (saved_) throw std::logic_error("the mapping workbook was saved already");
  end_mapping_sheet();
  xml_ = std::string();
  // The package parts list all sheets, so they can be written only after the last sheet has its
  // name.
  add_xlsx_package_parts(*archive_, sheet_names_, std::string(XML_DECLARATION) + std::string(STYLES_PART));
  archive_->finish();
  publish_workbook(temporary_, output_path_);
  // Set after the other steps have succeeded. If one of them throws, the flag is still false and
  // the destructor removes the temporary.
  saved_ = true;
  return output_path_;
}

fs::path export_mapping_workbook(MappingJournal& journal, const fs::path& output_path, const MappingWorkbookFacts& facts,
                                 const ProgressCallback& progress) {
  const auto report = [&progress](std::string_view message, double fraction) {
    // The callback is optional; an empty one is skipped.
    if (progress) progress(message, fraction);
  };
  const std::int64_t unique_count = journal.count();
  // The journal must deliver exactly this many rows below, otherwise closing a sheet is refused
  // and nothing is published.
  const std::int64_t row_total = journal.export_count();

  MappingWorkbookWriter writer(output_path);
  writer.write_info_sheet(facts, unique_count, row_total);
  // Opened here rather than by the first row, so that an empty journal still gives a sheet with
  // its headings and the extent A1:F1.
  writer.start_mapping_sheet();
  report("准备脱敏对应表 / Preparing mapping table", 0.01);
  journal.iter_export_rows([&](const MappingExportRow& row) {
    const std::int64_t number = writer.append_row(row);
    // Reports each 5,000th row and the last one: 12,000 rows give reports at 5,000, 10,000 and
    // 12,000.
    if (number % 5000 == 0 || number == row_total) {
      const std::string message =
          "写入对应表 " + std::to_string(number) + "/" + std::to_string(row_total) + " / Writing mapping rows";
      report(message, static_cast<double>(number) / static_cast<double>(row_total));
    }
  });
  // An exception before this point leaves through the writer's destructor, which deletes the
  // unfinished file.
  writer.save();
  // The last row has already reported the fraction 1.0; this message tells that the file is in
  // place as well.
  report("脱敏对应表完成 / Mapping table complete", 1.0);
  return output_path;
}

}  // namespace larkspan
