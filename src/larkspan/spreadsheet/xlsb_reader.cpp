/*
 * Decodes the binary records of an .xlsb package into sheets, shared strings, number formats and
 * typed cells. RecordStream splits a part into record types and payloads, and Fields reads one
 * payload from front to back. The XlsbReader constructor loads the sheet list, then the shared
 * strings and cell formats, so that the tables are complete before rows() lends them to an
 * XlsbSheetRows. That class decodes one stored row per call, and its base NumberedSheetRows
 * supplies the empty rows between them. The rows hold references into the reader, which must
 * outlive them.
 */
#include "larkspan/spreadsheet/xlsb_reader.hpp"

#include <cstring>
#include <map>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/package_relationships.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Record types of the parts read here.
enum Record : std::uint32_t {
  // The cell records from CELL_BLANK to FORMULA_ERROR are consecutive, and read_cells() tests for
  // them as a range; CELL_RICH_STRING lies outside it and is tested by itself.
  ROW_HEADER = 0x0000,
  CELL_BLANK = 0x0001,
  CELL_RK = 0x0002,
  CELL_ERROR = 0x0003,
  CELL_BOOL = 0x0004,
  CELL_REAL = 0x0005,
  CELL_STRING = 0x0006,
  CELL_SHARED_STRING = 0x0007,
  FORMULA_STRING = 0x0008,
  FORMULA_NUMBER = 0x0009,
  FORMULA_BOOL = 0x000A,
  FORMULA_ERROR = 0x000B,
  SHARED_STRING_ITEM = 0x0013,
  NUMBER_FORMAT = 0x002C,
  CELL_FORMAT = 0x002F,
  CELL_RICH_STRING = 0x003E,
  SHEET_DIMENSION = 0x0094,
  WORKBOOK_PROPERTIES = 0x0099,
  SHEET_ENTRY = 0x009C,
  BEGIN_CELL_FORMATS = 0x0269,
  END_CELL_FORMATS = 0x026A,
};

// A record larger than this is not a cell, string or sheet entry of any workbook we can rebuild.
constexpr std::uint32_t MAX_RECORD_BYTES = 1 << 24;

// Error codes as stored in a cell, with the text a spreadsheet shows for them. A code not listed
// becomes "#ERROR!" in cell_value().
const std::map<std::uint8_t, std::string> ERROR_TEXTS = {
    {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"},
    {0x1D, "#NAME?"}, {0x24, "#NUM!"},   {0x2A, "#N/A"},    {0x2B, "#GETTING_DATA"},
};

// Reads one BIFF12 record after another from a package part.
class RecordStream {
 public:
  explicit RecordStream(std::unique_ptr<ZipMemberStream> member) : member_(std::move(member)) {}

  // The next record; false at a clean end of the part.
  bool next(std::uint32_t& type, std::string& payload) {
    int byte = read_byte();
    // Only an end before the first byte of a record is clean; an end anywhere later in the record
    // throws.
    if (byte < 0) return false;
    type = static_cast<std::uint32_t>(byte & 0x7F);
    // The type takes one or two bytes of seven bits each, low bits first, the high bit announcing
    // the second: 0x9C 0x01 gives 0x1C + 0x80 = 0x9C, a SHEET_ENTRY.
    if ((byte & 0x80) != 0) type |= static_cast<std::uint32_t>(required_byte() & 0x7F) << 7;
    std::uint32_t size = 0;
    // The size is coded the same way in up to four bytes: 0x90 0x01 gives 16 + 128 = 144. The loop
    // stops after the fourth byte whatever its high bit says.
    for (int shift = 0; shift < 28; shift += 7) {
      const int part = required_byte();
      size |= static_cast<std::uint32_t>(part & 0x7F) << shift;
      if ((part & 0x80) == 0) break;
    }
    // Checked before the resize, so that a damaged size cannot ask for up to 256 MiB.
    if (size > MAX_RECORD_BYTES) throw ParserSafetyError("binary workbook record too large");
    payload.resize(size);
    // A record may span several buffer fills, so it is copied piece by piece; an empty record
    // needs no further byte.
    for (std::size_t done = 0; done < size;) {
      if (start_ == buffer_.size() && !fill()) throw ParserSafetyError("binary workbook record cut short");
      const std::size_t take = std::min<std::size_t>(size - done, buffer_.size() - start_);
      std::memcpy(payload.data() + done, buffer_.data() + start_, take);
      start_ += take;
      done += take;
    }
    return true;
  }

 private:
  bool fill() {
    buffer_.resize(1 << 16);
    // Shrinks the buffer to what was really read, because start_ == buffer_.size() is the test for
    // needing more. An empty buffer marks the end of the part.
    buffer_.resize(member_->read(buffer_.data(), buffer_.size()));
    start_ = 0;
    return !buffer_.empty();
  }
  int read_byte() {
    if (start_ == buffer_.size() && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[start_++]);
  }
  int required_byte() {
    const int byte = read_byte();
    if (byte < 0) throw ParserSafetyError("binary workbook record cut short");
    return byte;
  }

  std::unique_ptr<ZipMemberStream> member_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// Little-endian fields of one record, every read checked against its end.
class Fields {
 public:
  explicit Fields(const std::string& payload) : payload_(payload) {}

  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_bytes(4)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_bytes(2)); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_bytes(1)); }
  double f64() {
    const std::uint64_t bits = unsigned_bytes(8);
    double value = 0;
    // The bits were put together by value from little-endian bytes, so copying them into a double
    // does not depend on the byte order of the host.
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // A length-prefixed UTF-16LE string as UTF-8; `nullable` allows the 0xFFFFFFFF "no string".
  std::string wide_string(bool nullable = false) {
    const std::uint32_t length = u32();
    if (nullable && length == 0xFFFFFFFFu) return "";
    // The length counts UTF-16 units of two bytes. Halving the remaining bytes avoids doubling a
    // 32-bit length, where 0x80000001 would wrap to 2, and the check comes before the string is
    // allocated.
    if (length > (payload_.size() - at_) / 2) throw ParserSafetyError("binary workbook string overruns its record");
    std::u16string units(length, u'\0');
    for (std::uint32_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(u16());
    return utf16_to_utf8(units);
  }

 private:
  std::uint64_t unsigned_bytes(std::size_t count) {
    // at_ moves only after this check and so stays within the payload, which keeps the subtraction
    // from wrapping.
    if (payload_.size() - at_ < count) throw ParserSafetyError("binary workbook record too short");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended over
      // the higher ones.
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(payload_[at_ + i])) << (8 * i);
    }
    at_ += count;
    return value;
  }
  static std::string utf16_to_utf8(const std::u16string& units) {
    std::u32string code_points;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char32_t unit = units[i];
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
        // surrogate without its partner is refused below.
        code_points.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        throw ParserSafetyError("binary workbook string is not valid UTF-16");
      } else {
        code_points.push_back(unit);
      }
    }
    return to_utf8(code_points);
  }

  // Borrowed, so the payload must stay unchanged while its fields are read; the next record read
  // into the same string ends their use.
  const std::string& payload_;
  std::size_t at_ = 0;
};

// An RK number: a 30-bit integer or the high 30 bits of a double, optionally divided by 100.
double rk_number(std::uint32_t rk) {
  double value = 0;
  if ((rk & 0x2) != 0) {
    // The shift is done on a signed value to keep negative numbers negative. 12.34 can be stored
    // as 1234 * 4 + 3 = 4939: bit 1 marks an integer, 4939 >> 2 is 1234, and bit 0 divides it by
    // 100.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The two flag bits are masked out and the rest becomes the top of the double, whose lower 34
    // bits are zero.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x1) != 0 ? value / 100 : value;
}

// Finds the end of a row only by meeting the header of the next one, so that header is carried
// over between calls through pending_header_ and payload_.
class XlsbSheetRows : public NumberedSheetRows {
 public:
  XlsbSheetRows(std::unique_ptr<RecordStream> records, const SharedStringTable& shared_strings,
                const std::vector<NumberFormatKind>& style_kinds, bool date_1904)
      : records_(std::move(records)), shared_strings_(shared_strings), style_kinds_(style_kinds), date_1904_(date_1904) {}

  std::int64_t declared_rows() const override { return declared_rows_; }
  std::int64_t declared_columns() const override { return declared_columns_; }

 protected:
  bool read_row(std::vector<CellValue>& row, std::int64_t& number) override {
    // A sheet without a part has no records and so no rows.
    if (!records_) return false;
    std::uint32_t type = 0;
    while (pending_header_ || records_->next(type, payload_)) {
      // `type` is local and lost between calls, while payload_ still holds the header, so only the
      // type has to be restored.
      if (pending_header_) type = ROW_HEADER;
      pending_header_ = false;
      if (type == SHEET_DIMENSION) {
        Fields fields(payload_);
        fields.u32();
        // The record gives first row, last row, first column and last column, counted from 0. Only
        // the last ones are kept, plus 1: a last row of 9 declares 10 rows.
        declared_rows_ = static_cast<std::int64_t>(fields.u32()) + 1;
        fields.u32();
        declared_columns_ = static_cast<std::int64_t>(fields.u32()) + 1;
      } else if (type == ROW_HEADER) {
        // Stored rows count from 0, the numbers handed to the base class from 1.
        number = static_cast<std::int64_t>(Fields(payload_).u32()) + 1;
        row.clear();
        return read_cells(row);
      }
    }
    return false;
  }

 private:
  // Cells up to the next row header (kept for the next call) or the end of the part.
  bool read_cells(std::vector<CellValue>& row) {
    std::uint32_t type = 0;
    while (records_->next(type, payload_)) {
      if (type == ROW_HEADER) {
        pending_header_ = true;
        return true;
      }
      // Records that are not cells are passed over without reading their fields.
      if ((type < CELL_BLANK || type > FORMULA_ERROR) && type != CELL_RICH_STRING) continue;
      Fields fields(payload_);
      const std::int64_t column = static_cast<std::int64_t>(fields.u32()) + 1;
      // The style index is the low 24 bits; the upper 8 are not part of it.
      const std::size_t style = fields.u32() & 0xFFFFFF;
      CellValue value = cell_value(type, fields, style);
      // Blank cells are left out, so they do not lengthen the row; place_cell() fills the gap once
      // a later value comes, and throws if columns do not increase.
      if (!std::holds_alternative<std::monostate>(value)) place_cell(row, column, std::move(value));
    }
    return true;
  }

  CellValue cell_value(std::uint32_t type, Fields& fields, std::size_t style) const {
    // A style index beyond the table is treated as a plain number.
    const NumberFormatKind kind = style < style_kinds_.size() ? style_kinds_[style] : NumberFormatKind::NUMBER;
    const auto number = [&](double value) {
      // Dates and times are stored as serial numbers, and only the format of the cell tells them
      // apart from other numbers. The date system of the workbook decides which day a serial
      // means.
      return kind == NumberFormatKind::NUMBER ? whole_or_double(value) : serial_to_cell_value(value, kind, date_1904_);
    };
    switch (type) {
      case CELL_RK:
        return number(rk_number(fields.u32()));
      case CELL_REAL:
      // A formula record carries its last computed result where a plain cell has its value, so the
      // two are read alike and the formula after it is left unread.
      case FORMULA_NUMBER:
        return number(fields.f64());
      case CELL_BOOL:
      case FORMULA_BOOL:
        return fields.u8() != 0;
      case CELL_ERROR:
      case FORMULA_ERROR: {
        const auto text = ERROR_TEXTS.find(fields.u8());
        return text != ERROR_TEXTS.end() ? text->second : std::string("#ERROR!");
      }
      case CELL_STRING:
      case FORMULA_STRING:
        return fields.wide_string();
      case CELL_RICH_STRING:
        fields.u8();  // rich-text flags; the runs only style the text
        return fields.wide_string();
      case CELL_SHARED_STRING: {
        const std::uint32_t index = fields.u32();
        return shared_strings_.at(index);
      }
      default:
        return std::monostate();
    }
  }

  std::unique_ptr<RecordStream> records_;
  const SharedStringTable& shared_strings_;
  const std::vector<NumberFormatKind>& style_kinds_;
  bool date_1904_;
  std::string payload_;
  bool pending_header_ = false;  // payload_ holds a row header read while finishing the row before
  std::int64_t declared_rows_ = 0;
  std::int64_t declared_columns_ = 0;
};

std::unique_ptr<RecordStream> open_records(const ZipPackage& package, const std::string& part) {
  return std::make_unique<RecordStream>(package.open(part));
}

}  // namespace

XlsbReader::XlsbReader(const fs::path& path, std::optional<fs::path> scratch_folder)
    : package_(path), shared_strings_(std::move(scratch_folder)) {
  // The usual place of the workbook part, used unless the package's own relationships name another
  // part that exists.
  std::string workbook = "xl/workbook.bin";
  for (const PackageRelationship& relationship : read_part_relationships(package_, "")) {
    if (relationship.type.ends_with("/officeDocument") && package_.contains(relationship.resolved_target)) {
      workbook = relationship.resolved_target;
    }
  }
  const std::vector<PackageRelationship> relationships = read_part_relationships(package_, workbook);
  std::string type_payload;
  std::uint32_t type = 0;
  {
    const auto records = open_records(package_, workbook);
    while (records->next(type, type_payload)) {
      // Making a Fields reads nothing, so records of other types may be shorter than any field
      // read below.
      Fields fields(type_payload);
      if (type == WORKBOOK_PROPERTIES) {
        date_1904_ = (fields.u32() & 0x1) != 0;
      } else if (type == SHEET_ENTRY) {
        const std::uint32_t state = fields.u32();
        fields.u32();  // tab id
        // The id may be absent. Such a sheet, or one whose part is not in the package, stays in
        // the list with an empty part, so the sheet keeps its name and its place.
        const std::string relationship_id = fields.wide_string(true);
        WorkbookSheet sheet{fields.wide_string(), state == 0, ""};
        const PackageRelationship* relationship = find_relationship(relationships, relationship_id);
        if (relationship != nullptr && package_.contains(relationship->resolved_target)) {
          sheet.part = relationship->resolved_target;
        }
        sheets_.push_back(std::move(sheet));
      }
    }
  }
  for (const PackageRelationship& relationship : relationships) {
    if (!package_.contains(relationship.resolved_target)) continue;
    if (relationship.type.ends_with("/sharedStrings")) {
      const auto records = open_records(package_, relationship.resolved_target);
      while (records->next(type, type_payload)) {
        if (type != SHARED_STRING_ITEM) continue;
        Fields fields(type_payload);
        fields.u8();  // rich-text and phonetic flags; the runs and the phonetic guide are not text
        // Every item is added, empty ones too, because cells refer to strings by their position in
        // this part.
        shared_strings_.add(fields.wide_string());
      }
    } else if (relationship.type.ends_with("/styles")) {
      std::map<int, std::string> codes;
      // CELL_FORMAT records also occur in the list of named styles. Cells index only the list
      // between the two markers, so counting the others would shift every style index.
      bool in_cell_formats = false;
      const auto records = open_records(package_, relationship.resolved_target);
      while (records->next(type, type_payload)) {
        Fields fields(type_payload);
        if (type == NUMBER_FORMAT) {
          const int id = fields.u16();
          codes[id] = fields.wide_string();
        } else if (type == BEGIN_CELL_FORMATS) {
          in_cell_formats = true;
        } else if (type == END_CELL_FORMATS) {
          in_cell_formats = false;
        } else if (type == CELL_FORMAT && in_cell_formats) {
          fields.u16();  // parent style
          const int id = fields.u16();
          // The lookup runs as the records arrive and sees only the codes read so far. An id
          // without a code, as built-in formats have, is passed on with an empty one.
          const auto code = codes.find(id);
          style_kinds_.push_back(number_format_kind(id, code != codes.end() ? code->second : std::string()));
        }
      }
    }
  }
}

std::unique_ptr<SheetRows> XlsbReader::rows(std::size_t index) const {
  // An index past the last sheet throws std::out_of_range. Each call opens a stream of its own, so
  // the rows start again from the beginning of the part.
  const WorkbookSheet& sheet = sheets_.at(index);
  std::unique_ptr<RecordStream> records = sheet.part.empty() ? nullptr : open_records(package_, sheet.part);
  return std::make_unique<XlsbSheetRows>(std::move(records), shared_strings_, style_kinds_, date_1904_);
}

}  // namespace larkspan
