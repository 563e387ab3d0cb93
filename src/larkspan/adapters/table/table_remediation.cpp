/*
 * Repairs single cells of already generated tables. remediate_generated_tables parses the issues
 * into target cells per output, then streams each named output into a temporary file beside it;
 * RowRepair passes the targeted cells to remediate_generated_value and remembers which it reached.
 * An output is replaced only when every target was reached and repaired. The set of approved dates
 * is shared by all cells and outputs of a run and grows as dates are replaced, so that a shifted
 * date is not taken for a new residual.
 */
#include "larkspan/adapters/table/table_remediation.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "larkspan/adapters/table/delimited_table.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/delimited_records.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Bounds detection, not success: the text made by the fourth replacement is not examined again, so
// a value must come back without findings by the fourth detection, after three replacements at
// most.
constexpr int MAX_VALUE_REPAIR_PASSES = 4;

// (sheet, row, column) in the output's own positions, from 1.
using Target = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// output_index counts from 0 here, while the issue's "output_index" counts from 1.
struct OutputTargets {
  std::size_t output_index;
  std::set<Target> targets;
};

// Reads `label` + digits from the front of `text`; -1 for digits too long to name any cell.
std::optional<std::int64_t> take_number(std::string_view& text, std::string_view label) {
  // On success the number is cut from the front of `text`, so calls chain along the string. After
  // a failure `text` may already have lost its label, and callers give up at once.
  if (!text.starts_with(label)) return std::nullopt;
  text.remove_prefix(label.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    // Tested before multiplying, so that value * 10 + 9 still fits. The digits are removed all the
    // same, and the -1 matches no row or column, which leaves the target unseen and the output
    // unrepaired.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      value = -1;
      break;
    }
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(digits);
  return value;
}

// "sheet:S/row:R/column:C" (workbooks) or "row:R/column:C" (delimited tables), exactly.
std::optional<Target> target_of(const std::string& surface) {
  std::string_view text(surface);
  // Delimited tables have no sheet part and count as sheet 1: "row:5/column:3" gives (1, 5, 3),
  // and "sheet:2/row:5/column:3" gives (2, 5, 3).
  std::int64_t sheet = 1;
  if (text.starts_with("sheet:")) {
    const std::optional<std::int64_t> number = take_number(text, "sheet:");
    if (!number) return std::nullopt;
    sheet = *number;
    if (!text.starts_with("/")) return std::nullopt;
    text.remove_prefix(1);
  }
  const std::optional<std::int64_t> row = take_number(text, "row:");
  if (!row) return std::nullopt;
  const std::optional<std::int64_t> column = take_number(text, "/column:");
  // Leftover text means the surface names something other than a plain cell.
  if (!column || !text.empty()) return std::nullopt;
  return Target{sheet, *row, *column};
}

// The targets of every output, in the order outputs were first reported; nothing when an issue
// is not a residual the repair understands.
std::optional<std::vector<OutputTargets>> targets_of(const std::vector<Issue>& issues, std::size_t output_count) {
  std::vector<OutputTargets> outputs;
  for (const Issue& issue : issues) {
    if (issue.code != IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED) return std::nullopt;
    // The defaults lead to refusal: a missing index becomes 0 and then position -1, and a missing
    // surface is an empty string that names no cell.
    const Json& index = issue.locator.contains("output_index") ? issue.locator.at("output_index") : Json(0);
    const Json& surface = issue.locator.contains("surface") ? issue.locator.at("surface") : Json("");
    if (!index.is_number_integer() || !surface.is_string()) return std::nullopt;
    const std::int64_t position = index.get<std::int64_t>() - 1;
    if (position < 0 || static_cast<std::size_t>(position) >= output_count) return std::nullopt;
    const std::optional<Target> target = target_of(surface.get<std::string>());
    if (!target) return std::nullopt;
    auto found = std::find_if(outputs.begin(), outputs.end(), [position](const OutputTargets& output) {
      return output.output_index == static_cast<std::size_t>(position);
    });
    if (found == outputs.end()) found = outputs.insert(outputs.end(), OutputTargets{static_cast<std::size_t>(position), {}});
    // A set, so several issues about one cell make one target and one repair.
    found->targets.insert(*target);
  }
  return outputs;
}

// A generated row's own trace identifier groups its repaired dates; the source's case key is
// not recoverable from the output.
std::string repair_case_key(const DelimitedRecord& row, const std::string& source_file_id) {
  // A row whose first cell is not such an identifier, a header row for instance, falls back to the
  // file's id.
  return !row.empty() && row.front().starts_with("LK-R-") ? row.front() : source_file_id;
}

std::string random_hex_name_part() { return to_hex(secure_random_bytes(16)); }

// Repairs the targeted cells of one row in place; false when a targeted value stays sensitive.
// Targets beyond the row's last cell are left unseen.
class RowRepair {
 public:
  // Holds references to everything passed in, so the context, result, targets and approved dates
  // must outlive it.
  RowRepair(AdapterContext& context, ArtifactResult& result, const std::set<Target>& targets,
            std::set<std::string>& approved)
      : context_(context), result_(result), targets_(targets), approved_(approved) {}

  bool repair(std::int64_t sheet, std::int64_t row_number, DelimitedRecord& row) {
    // Targets sort by sheet, row and column, so one row's targets lie together. With (1, 5, 2),
    // (1, 5, 4) and (1, 6, 1), row 5 starts at the first and stops before the third.
    const auto first = targets_.lower_bound(Target{sheet, row_number, 0});
    for (auto target = first;
         target != targets_.end() && std::get<0>(*target) == sheet && std::get<1>(*target) == row_number; ++target) {
      const std::int64_t column = std::get<2>(*target);
      if (column < 1 || static_cast<std::size_t>(column) > row.size()) continue;
      std::optional<std::string> repaired =
          remediate_generated_value(context_, result_, row[column - 1], repair_case_key(row, result_.source_file_id), approved_);
      // Earlier cells of the row may already be changed at this point; the callers then give up
      // the whole new output.
      if (!repaired) return false;
      row[column - 1] = std::move(*repaired);
      seen_.insert(*target);
    }
    return true;
  }

  // Only members of targets_ enter seen_, so the two are equal exactly when each target was
  // reached. A target on a row or sheet the file does not have shows up here.
  bool all_seen() const { return seen_ == targets_; }
  std::int64_t count() const { return static_cast<std::int64_t>(seen_.size()); }

 private:
  AdapterContext& context_;
  ArtifactResult& result_;
  const std::set<Target>& targets_;
  std::set<std::string>& approved_;
  std::set<Target> seen_;
};

std::optional<std::int64_t> remediate_delimited(AdapterContext& context, ArtifactResult& result, const fs::path& path,
                                                const std::set<Target>& targets, std::set<std::string>& approved) {
  const char delimiter = delimiter_for_suffix(path.extension().string());
  // The temporary file sits in the output's own directory, so it can take the output's place
  // within one file system; the random part keeps names from colliding.
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + random_hex_name_part() + ".remediating");
  AtomicFileWriter out(path, 0600, temporary, WriteDurability::STAGED);
  out.write("\xEF\xBB\xBF");
  RowRepair repair(context, result, targets, approved);
  bool unrepairable = false;
  std::int64_t row_number = 0;
  std::string line;
  // Every record is written again, not only the repaired ones, since the new file replaces the
  // whole table. The old file is still being read, so nothing may be committed inside this
  // callback.
  read_delimited_utf8_file(path, delimiter, [&](DelimitedRecord& row) {
    ++row_number;
    // After a failure the remaining records still pass through, but no more repairs are tried; the
    // copy is given up below.
    if (!unrepairable) unrepairable = !repair.repair(1, row_number, row);
    line.clear();
    append_delimited_record(line, row, delimiter);
    out.write(line);
  });
  if (unrepairable || !repair.all_seen()) return std::nullopt;
  out.commit();
  return repair.count();
}

// Rewrites every sheet of a generated workbook as text cells, row 1 of each in the header style,
// panes frozen at B2 on the first sheet and below row 1 on the others.
std::optional<std::int64_t> remediate_workbook(AdapterContext& context, ArtifactResult& result, const fs::path& path,
                                               const std::set<Target>& targets, std::set<std::string>& approved) {
  const fs::path temporary =
      path.parent_path() / ("." + path.stem().string() + "." + random_hex_name_part() + ".remediating.xlsx");
  RowRepair repair(context, result, targets, approved);
  XlsxTableWriter writer(path, temporary, WriteDurability::STAGED);
  {
    const XlsxReader reader(path);
    std::vector<CellValue> cells;
    for (std::size_t sheet = 0; sheet < reader.sheets().size(); ++sheet) {
      writer.add_sheet(reader.sheets()[sheet].name, sheet == 0 ? 1 : 0);
      const std::unique_ptr<SheetRows> rows = reader.rows(sheet);
      // Rows are counted as the reader delivers them, from 1, and the targets' row numbers have to
      // follow the same count.
      for (std::int64_t row_number = 1; rows->next(cells); ++row_number) {
        DelimitedRecord row;
        for (const CellValue& cell : cells) row.push_back(safe_cell_text(cell));
        // Returning before save leaves the existing workbook as it was.
        if (!repair.repair(static_cast<std::int64_t>(sheet) + 1, row_number, row)) return std::nullopt;
        writer.append_row(row, row_number == 1 ? RowStyle::HEADER : RowStyle::PLAIN);
      }
    }
  }
  if (!repair.all_seen()) return std::nullopt;
  writer.save();
  return repair.count();
}

}  // namespace

// Alternates detection and replacement until a detection finds nothing, then returns the text;
// returns nothing when the passes run out. A value without findings comes back unchanged and still
// counts as repaired for the caller.
std::optional<std::string> remediate_generated_value(AdapterContext& context, ArtifactResult& result,
                                                     const std::string& value, const std::string& case_key,
                                                     std::set<std::string>& approved_dates) {
  EntityDetector& detector = context.detector;
  Counts accumulated;
  std::string current = value;
  ProtectedValueMatcher matcher =
      detector.prepare_approved_values(std::vector<std::string>(approved_dates.begin(), approved_dates.end()));
  for (int pass = 0; pass < MAX_VALUE_REPAIR_PASSES; ++pass) {
    std::vector<Entity> findings = detector.residual_detect(current, matcher);
    if (findings.empty()) {
      // Counts are gathered apart and added only here, so a value that runs out of passes adds
      // none of its own.
      for (const auto& [key, count] : accumulated) result.entity_counts[key] += count;
      result.before_counts = result.entity_counts;
      return current;
    }
    Pseudonymizer::TransformedText replaced = context.pseudonymizer.transform_text(current, std::move(findings), case_key);
    for (const auto& [key, count] : detector.counts(replaced.entities)) accumulated[key] += count;
    // Only dates are approved, because a shifted date still looks like a date. Without its
    // replacement in the set, the next pass could report it again and shift it once more.
    for (const Entity& entity : replaced.entities) {
      if (entity.entity_type == EntityType::DATE && entity.replacement && !entity.replacement->empty()) {
        approved_dates.insert(*entity.replacement);
      }
    }
    // The matcher was built from the earlier set, so it is rebuilt before the next detection.
    matcher = detector.prepare_approved_values(std::vector<std::string>(approved_dates.begin(), approved_dates.end()));
    current = std::move(replaced.text);
  }
  return std::nullopt;
}

bool remediate_generated_tables(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                                const std::vector<Issue>& issues) {
  (void)item;
  // All issues are parsed before any file is opened; a single one that does not fit declines the
  // whole repair.
  const std::optional<std::vector<OutputTargets>> outputs = targets_of(issues, result.staged_paths.size());
  if (!outputs) return false;
  // A working copy: the result's own list is replaced only after all outputs succeed. Being a set,
  // it also drops duplicates and leaves the list sorted.
  std::set<std::string> approved(result.approved_shifted_dates.begin(), result.approved_shifted_dates.end());
  std::int64_t repaired = 0;
  try {
    for (const OutputTargets& output : *outputs) {
      const fs::path& path = result.staged_paths[output.output_index];
      const std::string suffix = case_fold(path.extension().string());
      std::optional<std::int64_t> count;
      if (suffix == ".xlsx") {
        count = remediate_workbook(context, result, path, output.targets, approved);
      } else if (suffix == ".csv" || suffix == ".tsv") {
        count = remediate_delimited(context, result, path, output.targets, approved);
      } else {
        return false;
      }
      if (!count) return false;
      repaired += *count;
    }
  } catch (...) {
    if (!is_recoverable_runtime_failure(std::current_exception())) throw;
    result.metadata["integrity_remediation_error"] = failure_kind_name(std::current_exception());
    return false;
  }
  // With no issues there are no outputs to visit and the loop does nothing, so the call declines.
  if (repaired < 1) return false;
  result.approved_shifted_dates.assign(approved.begin(), approved.end());
  // Adds to earlier rounds: 2 cells before and 3 now give 5.
  result.metadata["integrity_remediation_count"] = result.metadata.value("integrity_remediation_count", 0) + repaired;
  context.vault.audit("independent_residuals_remediated",
                      Json{{"source_file_id", result.source_file_id}, {"cell_count", repaired}});
  return true;
}

}  // namespace larkspan
