/*
 * Reads an OpenXML workbook into typed cell values. The XlsxReader constructor finds the workbook
 * part through the package relationships, then loads the sheet list, the shared strings and the
 * number-format kinds. rows() later opens a separate XML stream for the chosen sheet and passes it
 * references to those loaded tables, so the reader must outlive the rows it hands out. read_row
 * walks the row and cell elements, read_cell picks a value by the cell's type, and numbers become
 * dates or times according to their style. Broken indexes and cut-short rows throw
 * ParserSafetyError, while a number that names no calendar day stays a number.
 */
#include "larkspan/spreadsheet/xlsx_reader.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/package_relationships.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view DEFAULT_WORKBOOK_PART = "xl/workbook.xml";
constexpr double MAX_SERIAL_DAY = 2958465.0;  // 9999-12-31 in the 1900 system
constexpr std::int64_t MILLISECONDS_PER_DAY = 86400000;
// Exclusive bound for cell style indexes and number format ids; it also keeps the casts to int
// after parse_index in range.
constexpr std::int64_t XLSX_MAX_STYLES = 1 << 20;

std::unique_ptr<XmlStream> open_xml(const ZipPackage& package, std::string_view part) {
  return std::make_unique<XmlStream>(package.open(part));
}

// The empty part name asks for the relationships of the package itself. The first office document
// whose target exists wins; comparing only the end of the type accepts it under any namespace
// prefix. Without a match the usual part name is used.
std::string workbook_part_of(const ZipPackage& package) {
  for (const PackageRelationship& relationship : read_part_relationships(package, "")) {
    if (relationship.type.ends_with("/officeDocument") && package.contains(relationship.resolved_target)) {
      return relationship.resolved_target;
    }
  }
  return std::string(DEFAULT_WORKBOOK_PART);
}

// The UTF-16 code unit an "_xHHHH_" escape at `at` stands for, or nothing.
std::optional<char32_t> escaped_unit(const std::string& text, std::size_t at) {
  // An escape takes seven characters, as in "_x0041_". The length test comes first, so a position
  // past the end returns nothing before compare or the index can go out of range.
  if (at + 7 > text.size() || text.compare(at, 2, "_x") != 0 || text[at + 6] != '_') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return unit;
}

// Spreadsheet strings escape characters XML cannot carry as "_xHHHH_" (UTF-16 code units, "_x005F_"
// for a literal underscore); an escape that names no character is kept as written.
std::string decode_escapes(const std::string& text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string decoded;
  for (std::size_t at = 0; at < text.size();) {
    std::optional<char32_t> unit = escaped_unit(text, at);
    if (!unit) {
      decoded.push_back(text[at++]);
      continue;
    }
    // A high surrogate counts only with a low one in the escape right after it: "_xD83D__xDE00_"
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both escapes, 14 characters, are
    // consumed.
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<char32_t> low = escaped_unit(text, at + 7);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        decoded += to_utf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        at += 14;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form. Only its first underscore is copied here;
    // the loop then copies the rest as ordinary text.
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      decoded.push_back(text[at++]);
      continue;
    }
    // What was decoded is not scanned again, so "_x005F_x0041_" becomes the literal text "_x0041_"
    // and not "A".
    decoded += to_utf8(*unit);
    at += 7;
  }
  return decoded;
}

// The visible text of a string item (<si> or <is>): its plain or rich-run texts, without the
// phonetic guide runs (<rPh>) that only annotate pronunciation.
std::string string_item_text(XmlStream& xml, std::string_view item) {
  std::string text;
  // An empty element such as <si/> is start and end at once; without this test the loop would read
  // on into the next item.
  if (xml.is_end(item)) return text;
  int phonetic_depth = 0;
  while (xml.next()) {
    if (xml.is_end(item)) return text;
    // An empty <rPh/> must not raise the depth, since no separate end would lower it again and the
    // item's remaining text would be dropped.
    if (xml.is_start("rPh") && !xml.is_end("rPh")) {
      ++phonetic_depth;
    } else if (xml.is_end("rPh")) {
      phonetic_depth = std::max(0, phonetic_depth - 1);
    } else if (xml.is_start("t")) {
      std::string piece = element_text(xml, "t");
      if (phonetic_depth == 0) text += decode_escapes(piece);
    }
  }
  throw ParserSafetyError("unterminated string item");
}

bool is_true(std::optional<std::string> flag) { return flag && (*flag == "1" || *flag == "true"); }

// Format code without literal text, escapes, colours and locale tags, first section only.
std::string format_tokens(const std::string& code, bool& elapsed) {
  std::string tokens;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      // An unclosed quote swallows the rest of the code: the index moves to the end and the loop
      // stops.
      i = close == std::string::npos ? code.size() : close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three apply to the character after them (escape, gap of its width, fill), so that
      // character is skipped too and cannot pass for a date letter.
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      const std::string inner = code.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      // "[h]" or "[mm]" marks elapsed time, while "[Red]" holds other letters and is merely
      // dropped. The empty test matters because "[]" would otherwise match as well.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string::npos) elapsed = true;
      i = close == std::string::npos ? code.size() : close;
    } else {
      tokens += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return tokens;
}

// Accepts a whole decimal text from 0 up to limit - 1. Empty text, trailing characters, negative
// values and overflow all throw, so callers can cast the result and index with it.
std::int64_t parse_index(std::string_view text, std::int64_t limit) {
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value >= limit) {
    throw ParserSafetyError("workbook index out of range");
  }
  return value;
}

CellValue number_value(const std::string& text, NumberFormatKind kind, bool date_1904) {
  // Whole numbers stay 64-bit integers, since a double loses digits above 2^53. The character test
  // also lets "1-2" through, but from_chars then stops early, as it does for the double below, and
  // the text is kept. An integer too large for 64 bits is read as a double.
  const bool integral = !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos;
  if (integral && kind == NumberFormatKind::NUMBER) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return value;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return text;  // kept as written
  return kind == NumberFormatKind::NUMBER ? CellValue(value) : serial_to_cell_value(value, kind, date_1904);
}

}  // namespace

NumberFormatKind number_format_kind(int format_id, const std::string& format_code) {
  if ((format_id >= 14 && format_id <= 17) || (format_id >= 27 && format_id <= 31) || format_id == 36 ||
      (format_id >= 50 && format_id <= 58)) {
    return NumberFormatKind::DATE;
  }
  if ((format_id >= 18 && format_id <= 21) || (format_id >= 32 && format_id <= 35) || format_id == 45 ||
      format_id == 47) {
    return NumberFormatKind::TIME;
  }
  if (format_id == 22) return NumberFormatKind::DATE_TIME;
  // A code is looked at only for custom ids, from 164 up; any lower id not matched above is a
  // plain number, even if the styles part gives a code for it.
  if (format_id < 164 || format_code.empty()) return NumberFormatKind::NUMBER;
  bool elapsed = false;
  const std::string tokens = format_tokens(format_code, elapsed);
  if (elapsed) return NumberFormatKind::NUMBER;
  // The letter m means month or minute. It counts as a month only without hours or seconds: "mmm"
  // is a date, "h:mm" and "mm:ss" are times, "d h:mm" is both.
  const bool has_date = tokens.find_first_of("yd") != std::string::npos;
  const bool has_time = tokens.find_first_of("hs") != std::string::npos;
  const bool has_month_or_minute = tokens.find('m') != std::string::npos;
  if (has_date && has_time) return NumberFormatKind::DATE_TIME;
  if (has_date || (has_month_or_minute && !has_time)) return NumberFormatKind::DATE;
  if (has_time) return NumberFormatKind::TIME;
  return NumberFormatKind::NUMBER;
}

CellValue serial_to_cell_value(double serial, NumberFormatKind kind, bool date_1904) {
  // This range test also keeps the product below within 64 bits and refuses NaN and infinity
  // before they are rounded.
  if (!std::isfinite(serial) || serial < 0 || serial > MAX_SERIAL_DAY) return serial;
  // Rounding to whole milliseconds before the split lets a carry reach the day: 1.9999999999
  // becomes day 2 at 0:00 instead of day 1 at 23:59:59.999. 2.75 gives day 2 and 64800000 ms,
  // which is 18:00.
  std::int64_t milliseconds = std::llround(serial * static_cast<double>(MILLISECONDS_PER_DAY));
  std::int64_t days = milliseconds / MILLISECONDS_PER_DAY;
  milliseconds %= MILLISECONDS_PER_DAY;
  CellTime time{static_cast<int>(milliseconds / 3600000), static_cast<int>(milliseconds / 60000 % 60),
                static_cast<int>(milliseconds / 1000 % 60), static_cast<int>(milliseconds % 1000) * 1000, std::nullopt};
  // A time format drops the whole days, so 1.5 gives 12:00. It returns before the calendar checks,
  // which do not concern it.
  if (kind == NumberFormatKind::TIME) return time;
  using namespace std::chrono;
  sys_days epoch;
  if (date_1904) {
    epoch = sys_days(year(1904) / January / 1);
  } else {
    // Serial 60 is 29 February 1900, a day that never was; later serials count one day too many.
    if (days == 60) return serial;
    // Serial 0 is no day of the 1900 calendar, so a pure date stays a number; with a date-time
    // format it becomes 31 December 1899.
    if (days < 1 && kind == NumberFormatKind::DATE) return serial;
    // From this epoch serial 1 is 1 January 1900 and serial 59 is 28 February. Serial 61 is
    // lowered to 60 and gives 1 March.
    epoch = sys_days(year(1899) / December / 31);
    if (days > 60) --days;
  }
  const year_month_day civil(epoch + std::chrono::days(days));
  const CellDate date{static_cast<int>(civil.year()), static_cast<int>(static_cast<unsigned>(civil.month())),
                      static_cast<int>(static_cast<unsigned>(civil.day()))};
  if (kind == NumberFormatKind::DATE) return date;
  return CellDateTime{date, time};
}

// Letters are read as base 26 with A as 1, so "AB12" gives column 1 * 26 + 2 = 28 and row 12. The
// column is not checked against a sheet limit here.
std::optional<std::pair<std::int64_t, std::int64_t>> cell_reference_position(std::string_view reference) {
  std::size_t i = 0;
  if (i < reference.size() && reference[i] == '$') ++i;
  std::int64_t column = 0;
  std::size_t letters = 0;
  // Up to five letters are read so that the test below can tell a fifth one from a valid
  // four-letter column.
  while (i < reference.size() && std::isalpha(static_cast<unsigned char>(reference[i])) && letters < 5) {
    column = column * 26 + (std::toupper(static_cast<unsigned char>(reference[i])) - 'A' + 1);
    ++i;
    ++letters;
  }
  if (letters < 1 || letters > 4) return std::nullopt;
  if (i < reference.size() && reference[i] == '$') ++i;
  if (i >= reference.size() || reference[i] == '0') return std::nullopt;
  std::int64_t row = 0;
  for (; i < reference.size(); ++i) {
    // The limit is tested before each digit is added, which stops a long run of digits early. The
    // last digit may still take the row past the limit, so callers have to check it.
    if (!std::isdigit(static_cast<unsigned char>(reference[i])) || row > WORKBOOK_MAX_ROWS) return std::nullopt;
    row = row * 10 + (reference[i] - '0');
  }
  return std::pair{column, row};
}

XlsxSheetRows::XlsxSheetRows(std::unique_ptr<XmlStream> xml, const SharedStringTable& shared_strings,
                             const std::vector<NumberFormatKind>& style_kinds, bool date_1904)
    : xml_(std::move(xml)), shared_strings_(shared_strings), style_kinds_(style_kinds), date_1904_(date_1904) {}

bool XlsxSheetRows::read_row(std::vector<CellValue>& row, std::int64_t& number) {
  if (!xml_) return false;
  while (xml_->next()) {
    if (xml_->is_start("dimension")) {
      const std::string reference = xml_->attribute("ref").value_or("");
      // For "A1:D20" only "D20" is parsed, giving 4 columns and 20 rows. Without a colon, npos + 1
      // wraps to 0 and the whole reference is used.
      const auto extent = cell_reference_position(reference.substr(reference.find(':') + 1));
      if (extent) {
        declared_columns_ = extent->first;
        declared_rows_ = extent->second;
      }
      continue;
    }
    if (!xml_->is_start("row")) continue;
    const std::optional<std::string> written = xml_->attribute("r");
    // Rows count from 1 and parse_index excludes its limit, hence the + 1. A row without a number
    // follows the one before it.
    const std::int64_t row_number = written ? parse_index(*written, WORKBOOK_MAX_ROWS + 1) : last_number_ + 1;
    number = last_number_ = row_number;
    row.clear();
    // An empty <row/> still counts: it returns true with its number and no cells.
    if (xml_->is_end("row")) return true;
    while (xml_->next()) {
      if (xml_->is_end("row")) return true;
      if (!xml_->is_start("c")) continue;
      std::int64_t column = static_cast<std::int64_t>(row.size()) + 1;
      if (const std::optional<std::string> reference = xml_->attribute("r")) {
        const auto position = cell_reference_position(*reference);
        if (!position || position->second != row_number) throw ParserSafetyError("cell reference outside its row");
        column = position->first;
      }
      // Type and style are taken now because read_cell moves the stream on from the cell's start
      // tag.
      const std::string type = xml_->attribute("t").value_or("n");
      const std::optional<std::string> style = xml_->attribute("s");
      // A style the styles part does not list formats as a plain number, as spreadsheet programs do.
      const std::size_t style_index = style ? static_cast<std::size_t>(parse_index(*style, XLSX_MAX_STYLES)) : 0;
      CellValue value = read_cell(type, style_index);
      // Cells that carry only formatting are not placed, so they do not widen the row.
      if (!std::holds_alternative<std::monostate>(value)) place_cell(row, column, std::move(value));
    }
    throw ParserSafetyError("unterminated worksheet row");
  }
  return false;
}

// Leaves the stream at the cell's end so that read_row can go on with the next cell. Only the
// value and inline string elements are picked up; a formula's own text is passed over.
CellValue XlsxSheetRows::read_cell(std::string_view type, std::size_t style) {
  std::optional<std::string> raw;
  std::optional<std::string> inline_text;
  if (!xml_->is_end("c")) {
    while (xml_->next() && !xml_->is_end("c")) {
      if (xml_->is_start("v")) {
        raw = element_text(*xml_, "v");
      } else if (xml_->is_start("is")) {
        inline_text = string_item_text(*xml_, "is");
      }
    }
  }
  if (type == "inlineStr") return inline_text ? CellValue(*inline_text) : CellValue();
  if (!raw) return CellValue();
  if (type == "s") {
    // The table size is the limit: with three strings, index 3 throws instead of reaching at().
    return shared_strings_.at(
        static_cast<std::size_t>(parse_index(*raw, static_cast<std::int64_t>(shared_strings_.size()))));
  }
  if (type == "b") return *raw == "1" || *raw == "true";
  if (type == "str") return decode_escapes(*raw);
  // Error codes and ISO dates stay text as written. Any type not handled by now is read as a
  // number.
  if (type == "e" || type == "d") return *raw;
  const NumberFormatKind kind = style < style_kinds_.size() ? style_kinds_[style] : NumberFormatKind::NUMBER;
  return number_value(*raw, kind, date_1904_);
}

XlsxReader::XlsxReader(const fs::path& path, std::optional<fs::path> scratch_folder,
                       std::size_t shared_strings_budget)
    : package_(path), shared_strings_(std::move(scratch_folder), shared_strings_budget) {
  const std::string workbook = workbook_part_of(package_);
  const std::vector<PackageRelationship> relationships = read_part_relationships(package_, workbook);
  std::string shared_strings_part;
  std::string styles_part;
  for (const PackageRelationship& relationship : relationships) {
    if (relationship.type.ends_with("/sharedStrings")) shared_strings_part = relationship.resolved_target;
    if (relationship.type.ends_with("/styles")) styles_part = relationship.resolved_target;
  }

  const auto xml = open_xml(package_, workbook);
  while (xml->next()) {
    if (xml->is_start("workbookPr")) {
      date_1904_ = is_true(xml->attribute("date1904"));
    } else if (xml->is_start("sheet")) {
      WorkbookSheet sheet{xml->attribute("name").value_or(""), true, ""};
      const std::string state = xml->attribute("state").value_or("visible");
      sheet.visible = state == "visible";
      const PackageRelationship* relationship = find_relationship(relationships, xml->attribute("id", true).value_or(""));
      // A sheet whose part cannot be found stays in the list with an empty part, so the indexes of
      // later sheets do not shift.
      if (relationship != nullptr && package_.contains(relationship->resolved_target)) {
        sheet.part = relationship->resolved_target;
      }
      sheets_.push_back(std::move(sheet));
    }
  }

  if (!shared_strings_part.empty() && package_.contains(shared_strings_part)) {
    const auto strings = open_xml(package_, shared_strings_part);
    while (strings->next()) {
      // Empty items are added too, because cells refer to strings by position.
      if (strings->is_start("si")) shared_strings_.add(string_item_text(*strings, "si"));
    }
  }

  if (!styles_part.empty() && package_.contains(styles_part)) {
    std::map<int, std::string> codes;
    bool in_cell_formats = false;
    const auto styles = open_xml(package_, styles_part);
    while (styles->next()) {
      if (styles->is_start("numFmt")) {
        codes[static_cast<int>(parse_index(styles->attribute("numFmtId").value_or(""), XLSX_MAX_STYLES))] =
            styles->attribute("formatCode").value_or("");
      } else if (styles->is_start("cellXfs")) {
        // xf elements also occur under cellStyleXfs; counting those would shift the indexes that
        // cells use. An empty <cellXfs/> must not set the flag, as no end would follow to clear
        // it.
        in_cell_formats = !styles->is_end("cellXfs");
      } else if (styles->is_end("cellXfs")) {
        in_cell_formats = false;
      } else if (in_cell_formats && styles->is_start("xf")) {
        const int id = static_cast<int>(parse_index(styles->attribute("numFmtId").value_or("0"), XLSX_MAX_STYLES));
        // This relies on the numFmt elements standing before cellXfs in the part. A custom id
        // without a code ends up as a plain number.
        const auto code = codes.find(id);
        style_kinds_.push_back(number_format_kind(id, code != codes.end() ? code->second : std::string()));
      }
    }
  }
}

// An index past the list throws std::out_of_range. Each call opens its own stream, and a null one
// stands for a sheet without a part.
std::unique_ptr<SheetRows> XlsxReader::rows(std::size_t index) const {
  const WorkbookSheet& sheet = sheets_.at(index);
  std::unique_ptr<XmlStream> xml = sheet.part.empty() ? nullptr : open_xml(package_, sheet.part);
  return std::make_unique<XlsxSheetRows>(std::move(xml), shared_strings_, style_kinds_, date_1904_);
}

}  // namespace larkspan
