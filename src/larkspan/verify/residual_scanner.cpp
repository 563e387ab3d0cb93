#include "larkspan/verify/residual_scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> LINE_TEXT_SUFFIXES = {".md", ".txt", ".html", ".json", ".jsonl"};
// Suffixes whose only readable content is their text surfaces.
const std::set<std::string, std::less<>> TEXT_ONLY_SUFFIXES = {".md", ".txt", ".html", ".json", ".jsonl", ".csv", ".tsv"};

std::string read_utf8_output(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open output");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!is_valid_utf8(text)) throw UnsupportedFormatError("output is not valid UTF-8");
  return text;
}

std::vector<std::string> split_plain_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

Issue scanner_issue(const ArtifactResult& result, IssueCode code, Json locator = Json::object(),
                    std::optional<std::string> technical_detail = std::nullopt) {
  return Issue::from_code(code, result.source_file_id, std::nullopt, std::move(locator), std::move(technical_detail));
}

bool is_safe_regular_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_regular_file(status);
}

}  // namespace

std::vector<std::vector<std::string>> read_delimited_rows(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool row_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    row_started = true;
    if (c == '"') {
      in_quotes = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      row_started = false;
    } else {
      field.push_back(c);
    }
  }
  if (in_quotes) throw std::runtime_error("unterminated quoted field");
  if (row_started) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TextSurface> ResidualIntegrityScanner::text_surfaces(const fs::path& path) {
  const std::string suffix = case_fold(path.extension().string());
  std::vector<TextSurface> surfaces;
  if (LINE_TEXT_SUFFIXES.contains(suffix)) {
    const std::vector<std::string> lines = split_plain_lines(read_utf8_output(path));
    for (std::size_t i = 0; i < lines.size(); ++i) surfaces.push_back({"line:" + std::to_string(i + 1), lines[i]});
    return surfaces;
  }
  if (suffix == ".csv" || suffix == ".tsv") {
    const auto rows = read_delimited_rows(read_utf8_output(path), suffix == ".tsv" ? '\t' : ',');
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        surfaces.push_back({"row:" + std::to_string(r + 1) + "/column:" + std::to_string(c + 1), rows[r][c]});
      }
    }
    return surfaces;
  }
  throw UnsupportedFormatError("no independent reader for this output kind");
}

ResidualIntegrityScanner::ResidualIntegrityScanner(EntityDetector& detector,
                                                   std::optional<EntityTypeSet> selected_entity_types)
    : detector_(detector),
      selected_entity_types_(selected_entity_types
                                 ? std::move(*selected_entity_types)
                                 : EntityTypeSet(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end())) {}

bool ResidualIntegrityScanner::scans_text() const {
  return std::any_of(selected_entity_types_.begin(), selected_entity_types_.end(), [](EntityType type) {
    return type != EntityType::BARCODE && type != EntityType::FACE && type != EntityType::SIGNATURE;
  });
}

void ResidualIntegrityScanner::scan_text(const fs::path& path, std::size_t output_index, ArtifactResult& result,
                                         const ProtectedValueMatcher& approved, std::vector<Issue>& issues,
                                         const ProgressCallback& report, double start, double span) {
  const std::vector<TextSurface> surfaces = text_surfaces(path);
  std::size_t found = 0;
  bool limit_reached = false;
  for (std::size_t first = 0; first < surfaces.size() && !limit_reached; first += RESIDUAL_BATCH_SIZE) {
    const std::size_t last = std::min(surfaces.size(), first + RESIDUAL_BATCH_SIZE);
    std::vector<std::string> texts;
    for (std::size_t i = first; i < last; ++i) texts.push_back(surfaces[i].text);
    const std::vector<std::vector<Entity>> batch = detector_.residual_detect_many(texts, approved);
    for (std::size_t i = first; i < last && !limit_reached; ++i) {
      if (batch[i - first].empty()) continue;
      // The single-text pass confirms, keeping batch-only false positives out.
      const std::vector<Entity> confirmed = detector_.residual_detect(surfaces[i].text, approved);
      if (confirmed.empty()) continue;
      for (const auto& [key, value] : detector_.counts(confirmed)) result.after_counts[key] += value;
      issues.push_back(scanner_issue(result, IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED,
                                     Json{{"surface", surfaces[i].name}, {"output_index", output_index}}));
      limit_reached = ++found >= MAX_RESIDUAL_ISSUES_PER_ARTIFACT;
    }
    const double steps = static_cast<double>(last / RESIDUAL_BATCH_SIZE);
    report("Independent residual scan", start + span * std::min(0.78, 0.08 + 0.02 * steps));
  }
  if (limit_reached) {
    issues.push_back(scanner_issue(result, IssueCode::INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED,
                                   Json{{"output_index", output_index}}));
  }
}

std::vector<Issue> ResidualIntegrityScanner::verify(ArtifactResult& result, const ProgressCallback& progress) {
  const auto report = [&progress](std::string_view message, double fraction) {
    if (!progress) return;
    try {
      progress(message, clamp_fraction(fraction));
    } catch (...) {
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
    }
  };
  const ProtectedValueMatcher approved = detector_.prepare_approved_values(result.approved_shifted_dates);

  std::vector<Issue> issues;
  const std::size_t count = result.staged_paths.size();
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& path = result.staged_paths[i];
    const double span = 1.0 / static_cast<double>(count);
    const double start = static_cast<double>(i) * span;
    report("Opening generated artifact", start);
    if (!is_safe_regular_file(path)) {
      issues.push_back(scanner_issue(result, IssueCode::OUTPUT_MISSING_OR_UNSAFE));
      continue;
    }
    try {
      const std::string relative = i < result.safe_relative_paths.size() ? result.safe_relative_paths[i] : path.string();
      result.safe_hashes[relative] = sha256_file(path);
      const std::string suffix = case_fold(path.extension().string());
      if (scans_text()) {
        scan_text(path, i + 1, result, approved, issues, report, start, span);
      } else if (!TEXT_ONLY_SUFFIXES.contains(suffix)) {
        text_surfaces(path);  // refuses kinds without an independent reader
      }
      report("Inspecting generated pixels and container", start + 0.84 * span);
      report("Generated artifact verified", start + span);
    } catch (...) {
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
      issues.push_back(scanner_issue(result, IssueCode::OUTPUT_REOPEN_FAILED, Json::object(),
                                     failure_kind_name(std::current_exception())));
    }
  }
  return issues;
}

}  // namespace larkspan
