// The mapping lookup of one restore: the correspondence rows of a mapping workbook loaded into an
// owner-only SQLite file, which original value belongs to a replacement at a given place, text
// rewritten accordingly, and every restored or ambiguous occurrence handed to the report as found.
// It never guesses: a replacement with two original values in its context stays as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspan/base/progress.hpp"
#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// One correspondence row.
struct MappingCandidate {
  std::string entity_type;  // an EntityType value such as "PERSON"
  std::string original;
  std::string replacement;
  std::string case_id;   // may be empty
  std::string trace_id;  // may be empty

  friend bool operator==(const MappingCandidate&, const MappingCandidate&) = default;
};

// One occurrence, in the report's order of fields. The texts are views that live only during the
// call that receives them.
struct MappingHit {
  std::string_view relative_path;
  std::string_view locator;
  std::string_view entity_type;
  std::string_view replacement;
  std::string_view original_value;
  std::string_view case_id;
  std::string_view trace_id;
  std::string_view status;  // RESTORED_STATUS or AMBIGUOUS_STATUS
};

// Receives the occurrences in the order they are found: a restored one once, an ambiguous one
// once per candidate. What it throws passes to the caller of restore_text.
using MappingHitSink = std::function<void(const MappingHit&)>;

inline constexpr std::string_view RESTORED_STATUS = "RESTORED";
inline constexpr std::string_view AMBIGUOUS_STATUS = "AMBIGUOUS_CANDIDATE";

// The shapes of what a run writes in place of originals: trace identifiers, pseudonyms, UIDs under
// the UUID-derived root 2.25, and dates (shifted ones among them).
extern const std::string_view TRACE_PATTERN;
extern const std::string_view PSEUDONYM_PATTERN;
extern const std::string_view DICOM_UID_PATTERN;
extern const std::string_view DATE_PATTERN;

// Whether DATE_PATTERN could match somewhere in `text`: false is certain (text of ASCII
// characters with no digit followed by '-' or '/', no run of four digits followed by '.', no run
// of eight digits), true is left to the pattern. Spares the pattern the many numbers and words of
// a table.
bool may_hold_date(std::string_view text) noexcept;

class MappingLookup : public TextRestorer {
 public:
  // Creates the database file and makes it owner-only; `hits` receives every occurrence (none
  // when empty). Throws std::runtime_error when SQLite cannot create the file.
  explicit MappingLookup(const std::filesystem::path& database, MappingHitSink hits = {});
  ~MappingLookup() override;
  MappingLookup(const MappingLookup&) = delete;
  MappingLookup& operator=(const MappingLookup&) = delete;

  // Loads every mapping sheet of the workbook; returns the rows inserted (identical rows count
  // once). Throws std::runtime_error with one of these messages:
  //   "the selected workbook is not a LarkSpan correspondence table" (no "请先阅读" sheet),
  //   "unsupported LarkSpan correspondence-table schema",
  //   "the correspondence workbook has no mapping sheets",
  //   "the correspondence workbook headers are invalid",
  //   "the correspondence workbook contains no usable mappings";
  // and the workbook reader's own errors for a file it cannot read.
  std::int64_t import_workbook(const std::filesystem::path& workbook, const ProgressCallback& progress = {});

  // Rows with exactly this replacement, ordered by original value, case id and trace id; when
  // some carry exactly `trace_id`, only those.
  std::vector<MappingCandidate> candidates(std::string_view replacement, std::string_view trace_id = {});

  // A whole value that is a replacement becomes its original (surrounding white space kept);
  // otherwise every pseudonym, generated UID and date in the text is looked up and replaced from
  // the right end. The effective trace id is `trace_id`, else the first trace identifier in the text.
  RestoredText restore_text(std::string_view text, std::string_view relative_path, std::string_view locator,
                            std::string_view trace_id = {}) override;

  // Closes the database; later calls fail.
  void close();

  std::int64_t mapping_rows() const noexcept { return mapping_rows_; }
  std::int64_t restored_occurrences() const noexcept { return restored_occurrences_; }
  std::int64_t ambiguous_occurrences() const noexcept { return ambiguous_occurrences_; }

 private:
  struct Storage;
  // The rows of one replacement, and, when there are many (a shifted date shared by many cases),
  // their positions ordered by trace id and position, so that a trace narrows them by a binary
  // search instead of a pass over every row.
  struct CachedRows {
    std::vector<MappingCandidate> rows;
    std::vector<std::uint32_t> by_trace;
  };
  Storage& open_storage();  // std::logic_error after close()
  // Every row of the replacement; the reference lives until the next lookup.
  const CachedRows& rows_for(std::string_view replacement);
  // candidates() without copies; the span lives until the next lookup.
  std::span<const MappingCandidate> narrowed(std::string_view replacement, std::string_view trace_id);

  // The chosen candidate when all share one original value; reports the occurrence either way.
  const MappingCandidate* resolve(std::span<const MappingCandidate> found, std::string_view relative_path,
                                  std::string_view locator);
  void report(const MappingCandidate& candidate, std::string_view relative_path, std::string_view locator,
              std::string_view status) const;

  std::unique_ptr<Storage> storage_;
  MappingHitSink hits_;
  // replacement → its rows; emptied wholesale when full, so memory stays bounded.
  std::unordered_map<std::string, CachedRows> cache_;
  std::size_t cache_weight_ = 0;          // entries plus rows held
  std::string cache_key_;                 // reused to look the cache up without an allocation
  std::vector<MappingCandidate> traced_;  // the rows of one trace, reused between lookups
  std::int64_t mapping_rows_ = 0;
  std::int64_t restored_occurrences_ = 0;
  std::int64_t ambiguous_occurrences_ = 0;
};

}  // namespace larkspan
