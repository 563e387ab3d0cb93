#include "larkspan/restore/mapping_lookup.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/sqlite_database.hpp"
#include "larkspan/records/token_shape.hpp"
#include "larkspan/spreadsheet/workbook_reader.hpp"

namespace larkspan {
namespace fs = std::filesystem;

const std::string_view TRACE_PATTERN =
    "(?<![A-Z0-9-])LK-(?:F|C|R|T|I|B|RES|D-(?:STUDY|SERIES|INSTANCE))-[A-Z2-7]{8,40}(?![A-Z0-9-])";
const std::string_view PSEUDONYM_PATTERN = "(?<![A-Z0-9_])LK_[A-Z][A-Z0-9_]{1,32}_[A-Z2-7]{10}(?![A-Z2-7])";
const std::string_view DICOM_UID_PATTERN = "(?<![\\d.])2\\.25\\.\\d{20,48}(?![\\d.])";
const std::string_view DATE_PATTERN =
    "(?<!\\d)(?:\\d{4}[-/.]\\d{1,2}[-/.]\\d{1,2}(?:[ T]\\d{1,2}:\\d{2}(?::\\d{2}(?:\\.\\d+)?)?)?"
    "|\\d{4}年\\d{1,2}月\\d{1,2}日?(?:\\s*\\d{1,2}(?:[:时]\\d{1,2})(?:分)?)?"
    "|\\d{1,2}[-/]\\d{1,2}[-/](?:\\d{2}|\\d{4})"
    "|\\d{8}(?:\\d{2}(?:\\d{2}(?:\\d{2})?)?)?(?:\\.\\d+)?(?:[+-]\\d{4})?)(?!\\d)";

namespace {

// Entries and rows the cache holds before it is emptied: a few hundred bytes each, so tens of
// megabytes at most, and room for every replacement of a mapping of 100,000 rows, whose results
// cycle through them all.
constexpr std::size_t CACHE_LIMIT = 262144;
// Rows of one replacement beyond which a trace narrows them by binary search.
constexpr std::size_t TRACE_ORDER_FROM = 16;

// The uniqueness constraint's index is also the lookup's: it holds every column in the order
// lookups sort by, so a lookup reads the index alone and needs no sort, and no second index is
// built after the import.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE mappings (
  entity_type TEXT NOT NULL,
  original_value TEXT NOT NULL,
  replacement TEXT NOT NULL,
  case_id TEXT NOT NULL DEFAULT '',
  trace_id TEXT NOT NULL DEFAULT '',
  UNIQUE (replacement, original_value, case_id, trace_id, entity_type)
);
)sql";

std::exception_ptr lookup_error(std::string_view step, std::string_view reason) {
  return std::make_exception_ptr(
      std::runtime_error("mapping lookup " + std::string(step) + " failed: " + std::string(reason)));
}

[[noreturn]] void import_failure(const char* message) { throw std::runtime_error(message); }

// A filter over every replacement text, so that the many cells and lines that hold none never
// reach the database: a false answer is certain, a true one is checked there.
class ReplacementFilter {
 public:
  void reset(std::size_t expected) {
    const std::size_t bits = std::max<std::size_t>(4096, expected * 16);
    words_.assign((bits + 63) / 64, 0);
  }
  void add(std::string_view text) {
    for_each_bit(text, [&](std::size_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
  }
  bool may_hold(std::string_view text) const {
    if (words_.empty()) return false;
    bool all = true;
    for_each_bit(text, [&](std::size_t bit) { all = all && (words_[bit / 64] >> (bit % 64) & 1) != 0; });
    return all;
  }

 private:
  template <typename Visit>
  void for_each_bit(std::string_view text, Visit visit) const {
    const std::uint64_t first = std::hash<std::string_view>{}(text);
    const std::uint64_t second = (first >> 33 | first << 31) * 0x9E3779B97F4A7C15ull | 1;
    const std::size_t bits = words_.size() * 64;
    for (std::uint64_t i = 0; i < 3; ++i) visit(static_cast<std::size_t>((first + i * second) % bits));
  }

  std::vector<std::uint64_t> words_;
};

// The text of a cell as every reader of tables renders it; absent cells are empty.
std::string cell_at(const std::vector<CellValue>& row, std::optional<std::size_t> column) {
  if (!column || *column >= row.size()) return {};
  return safe_cell_text(row[*column]);
}

std::string_view after_last_separator(std::string_view label) {
  const std::size_t at = label.rfind(" / ");
  return at == std::string_view::npos ? label : label.substr(at + 3);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The trace a position of `rows` names, or the trace sought itself: the two sides of a binary search.
std::string_view trace_of(const std::vector<MappingCandidate>& rows, std::uint32_t position) {
  return rows[position].trace_id;
}
std::string_view trace_of(const std::vector<MappingCandidate>&, std::string_view trace) { return trace; }

}  // namespace

// Every alternative of DATE_PATTERN in ASCII text holds one of these: digits then '-' or '/'
// (the first and third), four digits then '.' (the first), eight digits (the last). The pattern
// matches Unicode digits and "年" too, so any other text goes to it.
bool may_hold_date(std::string_view text) noexcept {
  std::size_t run = 0;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (is_digit(c)) {
      if (++run >= 8) return true;
      continue;
    }
    if (run > 0 && (c == '-' || c == '/' || (c == '.' && run >= 4))) return true;
    run = 0;
  }
  return false;
}

struct MappingLookup::Storage {
  SqliteDatabase db;
  SqliteStatement insert_mapping;
  SqliteStatement select_candidates;
  ReplacementFilter filter;
  PcrePattern trace{TRACE_PATTERN};
  PcrePattern pseudonym{PSEUDONYM_PATTERN};
  PcrePattern uid{DICOM_UID_PATTERN};
  PcrePattern date{DATE_PATTERN};

  void begin() {
    if (!db.in_transaction()) db.execute("BEGIN", "write");
  }
  void commit() {
    if (db.in_transaction()) db.execute("COMMIT", "commit");
  }
};

MappingLookup::MappingLookup(const fs::path& database, MappingHitSink hits)
    : storage_(std::make_unique<Storage>()), hits_(std::move(hits)) {
  const fs::path file = fs::absolute(database);
  storage_->db = SqliteDatabase::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                      lookup_error);
  restrict_private_file(file);
  // A scratch copy of the workbook, removed with the unfinished folder on any failure: it needs
  // neither a rollback journal nor flushes to storage, and the import is one transaction.
  // Held by this lookup alone, so it keeps its lock: a lookup then costs no lock calls and no check
  // that another process changed the file.
  storage_->db.execute("PRAGMA locking_mode = EXCLUSIVE", "open");
  storage_->db.execute("PRAGMA journal_mode = OFF", "open");
  storage_->db.execute("PRAGMA synchronous = OFF", "open");
  // Every cell of a result may be looked up: pages read through a mapping and a larger page cache
  // instead of one system call per page. Both are bounds, not allocations.
  storage_->db.execute("PRAGMA mmap_size = 268435456", "open");
  storage_->db.execute("PRAGMA cache_size = -65536", "open");
  storage_->db.execute(SCHEMA_SQL, "create");
  storage_->insert_mapping = storage_->db.prepare(
      "INSERT OR IGNORE INTO mappings (entity_type, original_value, replacement, case_id, trace_id)"
      " VALUES (?1, ?2, ?3, ?4, ?5)",
      SQLITE_PREPARE_PERSISTENT, "prepare");
}

MappingLookup::~MappingLookup() = default;

MappingLookup::Storage& MappingLookup::open_storage() {
  if (!storage_) throw std::logic_error("the mapping lookup is closed");
  return *storage_;
}

std::int64_t MappingLookup::import_workbook(const fs::path& workbook, const ProgressCallback& progress) {
  Storage& storage = open_storage();
  const std::unique_ptr<WorkbookReader> reader = open_workbook(workbook, ".xlsx");
  const std::vector<WorkbookSheet>& sheets = reader->sheets();

  const auto guide = std::find_if(sheets.begin(), sheets.end(),
                                  [](const WorkbookSheet& sheet) { return sheet.name == MAPPING_INFO_SHEET; });
  if (guide == sheets.end()) import_failure("the selected workbook is not a LarkSpan correspondence table");
  std::string schema(SUPPORTED_MAPPING_SCHEMAS[1]);
  {
    const std::unique_ptr<SheetRows> rows = reader->rows(static_cast<std::size_t>(guide - sheets.begin()));
    std::vector<CellValue> row;
    while (rows->next(row)) {
      const std::string key = cell_at(row, 0);
      if (key == "映射格式") schema = cell_at(row, 1);
    }
  }
  if (std::find(SUPPORTED_MAPPING_SCHEMAS.begin(), SUPPORTED_MAPPING_SCHEMAS.end(), schema) ==
      SUPPORTED_MAPPING_SCHEMAS.end()) {
    import_failure("unsupported LarkSpan correspondence-table schema");
  }

  std::vector<std::size_t> mapping_sheets;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i].name.starts_with(MAPPING_SHEET_PREFIX)) mapping_sheets.push_back(i);
  }
  if (mapping_sheets.empty()) import_failure("the correspondence workbook has no mapping sheets");

  std::int64_t inserted = 0;
  storage.begin();
  for (std::size_t k = 0; k < mapping_sheets.size(); ++k) {
    const std::unique_ptr<SheetRows> rows = reader->rows(mapping_sheets[k]);
    std::vector<CellValue> row;
    if (rows->next(row)) {
      // Each column is found by the first header cell that names it; only the trace column may be missing.
      std::array<std::optional<std::size_t>, MAPPING_HEADERS.size()> column;
      for (std::size_t c = 0; c < row.size(); ++c) {
        const std::string text = safe_cell_text(row[c]);
        for (std::size_t h = 0; h < MAPPING_HEADERS.size(); ++h) {
          if (!column[h] && text == MAPPING_HEADERS[h]) column[h] = c;
        }
      }
      if (!std::all_of(column.begin(), column.begin() + 5, [](const auto& found) { return found.has_value(); })) {
        import_failure("the correspondence workbook headers are invalid");
      }
      while (rows->next(row)) {
        const std::string original = cell_at(row, column[2]);
        const std::string replacement = cell_at(row, column[3]);
        if (original.empty() || replacement.empty()) continue;
        const std::string type_label = cell_at(row, column[1]);
        const std::string case_id = cell_at(row, column[4]);
        const std::string trace_id = cell_at(row, column[5]);
        SqliteStatementUse insert(storage.insert_mapping, "import");
        insert.bind(after_last_separator(type_label)).bind(original).bind(replacement).bind(case_id).bind(trace_id);
        insert.run();
        inserted += sqlite3_changes(storage.db.handle());
      }
    }
    if (progress) {
      progress("读取对应表 " + std::to_string(k + 1) + "/" + std::to_string(mapping_sheets.size()) + " / Loading mapping",
               static_cast<double>(k + 1) / static_cast<double>(mapping_sheets.size()));
    }
  }
  storage.commit();
  if (inserted == 0) import_failure("the correspondence workbook contains no usable mappings");

  storage.filter.reset(static_cast<std::size_t>(inserted));
  {
    SqliteStatement all = storage.db.prepare("SELECT DISTINCT replacement FROM mappings", 0, "query");
    SqliteStatementUse use(all, "query");
    while (use.step()) storage.filter.add(use.text(0));
  }
  cache_.clear();
  cache_weight_ = 0;
  mapping_rows_ = inserted;
  return inserted;
}

std::vector<MappingCandidate> MappingLookup::candidates(std::string_view replacement, std::string_view trace_id) {
  const std::span<const MappingCandidate> found = narrowed(replacement, trace_id);
  return {found.begin(), found.end()};
}

std::span<const MappingCandidate> MappingLookup::narrowed(std::string_view replacement, std::string_view trace_id) {
  if (!open_storage().filter.may_hold(replacement)) return {};
  const CachedRows& cached = rows_for(replacement);
  const std::vector<MappingCandidate>& all = cached.rows;
  if (!trace_id.empty()) {
    traced_.clear();
    if (cached.by_trace.empty()) {
      std::copy_if(all.begin(), all.end(), std::back_inserter(traced_),
                   [&](const MappingCandidate& c) { return c.trace_id == trace_id; });
    } else {
      const auto [first, last] = std::equal_range(
          cached.by_trace.begin(), cached.by_trace.end(), trace_id,
          [&](const auto& a, const auto& b) { return trace_of(all, a) < trace_of(all, b); });
      for (auto at = first; at != last; ++at) traced_.push_back(all[*at]);
    }
    if (!traced_.empty()) return traced_;
  }
  return all;
}

// Cached by replacement alone: a shifted date shared by many cases is read once, however many
// rows' traces then narrow it.
const MappingLookup::CachedRows& MappingLookup::rows_for(std::string_view replacement) {
  Storage& storage = open_storage();
  cache_key_.assign(replacement);
  if (const auto cached = cache_.find(cache_key_); cached != cache_.end()) return cached->second;
  if (!storage.select_candidates) {
    storage.select_candidates = storage.db.prepare(
        "SELECT entity_type, original_value, replacement, case_id, trace_id FROM mappings WHERE replacement = ?1"
        " ORDER BY original_value, case_id, trace_id",
        SQLITE_PREPARE_PERSISTENT, "prepare");
  }
  CachedRows found;
  {
    SqliteStatementUse select(storage.select_candidates, "query");
    select.bind(replacement);
    while (select.step()) {
      found.rows.push_back({select.text(0), select.text(1), select.text(2), select.text(3), select.text(4)});
    }
  }
  if (found.rows.size() > TRACE_ORDER_FROM) {
    found.by_trace.resize(found.rows.size());
    std::iota(found.by_trace.begin(), found.by_trace.end(), 0u);
    // Stable, so the rows of one trace keep their order among the rows.
    std::stable_sort(found.by_trace.begin(), found.by_trace.end(), [&](std::uint32_t a, std::uint32_t b) {
      return found.rows[a].trace_id < found.rows[b].trace_id;
    });
  }
  cache_weight_ += 1 + found.rows.size();
  if (cache_weight_ > CACHE_LIMIT) {
    cache_.clear();
    cache_weight_ = 1 + found.rows.size();
  }
  return cache_.emplace(std::string(replacement), std::move(found)).first->second;
}

void MappingLookup::report(const MappingCandidate& candidate, std::string_view relative_path,
                           std::string_view locator, std::string_view status) const {
  if (!hits_) return;
  hits_({relative_path, locator, candidate.entity_type, candidate.replacement, candidate.original, candidate.case_id,
         candidate.trace_id, status});
}

const MappingCandidate* MappingLookup::resolve(std::span<const MappingCandidate> found,
                                               std::string_view relative_path, std::string_view locator) {
  const bool one_original = std::all_of(found.begin(), found.end(), [&](const MappingCandidate& c) {
    return c.original == found.front().original;
  });
  if (one_original) {
    report(found.front(), relative_path, locator, RESTORED_STATUS);
    ++restored_occurrences_;
    return &found.front();
  }
  for (const MappingCandidate& candidate : found) report(candidate, relative_path, locator, AMBIGUOUS_STATUS);
  ++ambiguous_occurrences_;
  return nullptr;
}

RestoredText MappingLookup::restore_text(std::string_view text, std::string_view relative_path,
                                         std::string_view locator, std::string_view trace_id) {
  RestoredText result{std::string(text)};
  if (text.empty()) return result;
  // Invalid UTF-8 cannot be matched safely; callers decode with replacement characters first.
  if (!is_valid_utf8(text)) return result;
  Storage& storage = open_storage();

  std::string effective_trace(trace_id);
  PcrePattern::Match match{};
  if (effective_trace.empty() && text.find(TRACE_MARK) != std::string_view::npos &&
      storage.trace.search(text, 0, &match)) {
    effective_trace = std::string(text.substr(match.start, match.end - match.start));
  }

  const std::string_view stripped = trim_whitespace_view(text);
  if (!stripped.empty()) {
    const std::span<const MappingCandidate> found = narrowed(stripped, effective_trace);
    if (!found.empty()) {
      if (const MappingCandidate* chosen = resolve(found, relative_path, locator)) {
        const std::size_t lead = static_cast<std::size_t>(stripped.data() - text.data());
        result.text = std::string(text.substr(0, lead)) + chosen->original +
                      std::string(text.substr(lead + stripped.size()));
        result.restored = 1;
      } else {
        result.ambiguous = 1;
      }
      return result;
    }
  }

  std::set<std::pair<std::size_t, std::size_t>> spans;
  const auto collect = [&](const PcrePattern& pattern) {
    for (const PcrePattern::Match& found : pattern.find_all(text)) spans.emplace(found.start, found.end);
  };
  if (text.find(PSEUDONYM_MARK) != std::string_view::npos) collect(storage.pseudonym);
  if (text.find("2.25.") != std::string_view::npos) collect(storage.uid);
  if (may_hold_date(text)) collect(storage.date);

  // From the right, so earlier offsets stay valid; a span overlapping one already replaced is
  // left alone rather than spliced into the middle of an original.
  std::size_t replaced_from = text.size();
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    const auto [start, end] = *span;
    if (end > replaced_from) continue;
    const std::span<const MappingCandidate> found = narrowed(text.substr(start, end - start), effective_trace);
    if (found.empty()) continue;
    if (const MappingCandidate* chosen = resolve(found, relative_path, locator)) {
      result.text.replace(start, end - start, chosen->original);
      replaced_from = start;
      ++result.restored;
    } else {
      ++result.ambiguous;
    }
  }
  return result;
}

void MappingLookup::close() {
  if (!storage_) return;
  storage_->commit();
  cache_.clear();
  cache_weight_ = 0;
  storage_.reset();
}

}  // namespace larkspan
