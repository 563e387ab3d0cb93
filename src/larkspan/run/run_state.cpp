/*
 * Writes the summary and results of a run as one JSON document, reads that document back, and
 * removes project folders that never got one. A single emitter builds the JSON and hands it out in
 * pieces, so the string form and the file form hold the same bytes. Reading rebuilds the results
 * before the summary, because the summary's issue list is not stored but joined from the results.
 * The cleanup relies on the same file as its mark: a project folder that holds a run state is
 * never a candidate for removal.
 */
#include "larkspan/run/run_state.hpp"

#include <fstream>
#include <string_view>
#include <vector>
#include <sstream>
#include <stdexcept>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/workspace.hpp"
#include "larkspan/detect/selection_filter.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// Starting from an explicit object makes empty counts come out as {}; a default json value would
// be written as null.
nlohmann::json counts_json(const Counts& counts) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : counts) out[key] = value;
  return out;
}

// Anything that is not an object, null included, gives empty counts, while a value inside the
// object that is not a number makes get throw.
Counts counts_from_json(const nlohmann::json& value) {
  Counts counts;
  if (value.is_object()) {
    for (const auto& [key, number] : value.items()) counts[key] = number.get<std::int64_t>();
  }
  return counts;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The code, message, severity and status are required, and at() throws when one is absent. The
// other fields may be missing or null, and both cases leave the optional empty.
Issue issue_from_json(const nlohmann::json& value) {
  const auto optional_text = [&value](const char* key) -> std::optional<std::string> {
    if (!value.contains(key) || value.at(key).is_null()) return std::nullopt;
    return value.at(key).get<std::string>();
  };
  Issue issue{issue_code_from_string(value.at("code").get<std::string>()), value.at("message").get<std::string>(),
              severity_from_int(value.at("severity").get<int>()),
              safety_status_from_string(value.at("status").get<std::string>())};
  issue.source_file_id = optional_text("source_file_id");
  issue.trace_id = optional_text("trace_id");
  if (value.contains("locator") && !value.at("locator").is_null()) issue.locator = Json(value.at("locator"));
  issue.technical_detail = optional_text("technical_detail");
  return issue;
}

// The document a piece at a time. Trace identifiers are spliced in as the dump would write them
// (one a line, indented): a large text file has a trace per line, and as JSON values they would
// cost several times the list itself.
template <typename Sink>
void emit_run_state(const ProjectSummary& summary, const std::vector<ArtifactResult>& results, Sink&& sink) {
  // Absent optionals are written as null, so their keys stay in the document. The mapping file and
  // data folder names appear only when there is an output directory; read_run_state does not read
  // those two back.
  nlohmann::json state_summary = {
      {"project_id", summary.project_id},
      {"project_name", summary.project_name},
      {"status", std::string(to_string(summary.status))},
      {"output_dir", summary.output_dir ? nlohmann::json(summary.output_dir->string()) : nlohmann::json(nullptr)},
      {"source_count", summary.source_count},
      {"output_count", summary.output_count},
      {"issue_count", summary.issue_count},
      {"trace_count", summary.trace_count},
      {"entity_counts", counts_json(summary.entity_counts)},
      {"started_at", summary.started_at},
      {"completed_at", optional_json(summary.completed_at)},
      {"rule_pack_version", summary.rule_pack_version},
      {"model_pack_version", summary.model_pack_version},
      {"selected_entity_types", summary.selected_entity_types},
      {"selection_complete", summary.selection_complete},
      {"selection_origin", summary.selection_origin},
      {"discovered_entity_types", summary.discovered_entity_types},
      {"discovery_complete",
       summary.discovery_complete ? nlohmann::json(*summary.discovery_complete) : nlohmann::json(nullptr)},
      {"mapping_file", summary.output_dir ? nlohmann::json(std::string(MAPPING_FILENAME)) : nlohmann::json(nullptr)},
      {"data_folder", summary.output_dir ? nlohmann::json(std::string(DATA_FOLDER_NAME)) : nlohmann::json(nullptr)},
  };
  nlohmann::json state_results = nlohmann::json::array();
  for (const ArtifactResult& result : results) {
    nlohmann::json metadata(result.metadata);
    // The dates travel inside the metadata object, and read_run_state takes them from there again.
    // An entry already under this key is replaced by the result's own list.
    metadata["approved_shifted_dates"] = result.approved_shifted_dates;
    nlohmann::json staged = nlohmann::json::array();
    for (const fs::path& path : result.staged_paths) staged.push_back(path.string());
    nlohmann::json issues = nlohmann::json::array();
    for (const Issue& issue : result.issues) issues.push_back(nlohmann::json(issue.to_dict()));
    nlohmann::json hashes = nlohmann::json::object();
    for (const auto& [key, value] : result.safe_hashes) hashes[key] = value;
    state_results.push_back({
        {"source_file_id", result.source_file_id},
        {"source_path", result.source_path.string()},
        {"kind", std::string(to_string(result.kind))},
        {"status", std::string(to_string(result.status))},
        {"staged_paths", staged},
        {"safe_relative_paths", result.safe_relative_paths},
        {"trace_ids", nlohmann::json::array()},
        {"issues", issues},
        {"entity_counts", counts_json(result.entity_counts)},
        {"before_counts", counts_json(result.before_counts)},
        {"after_counts", counts_json(result.after_counts)},
        {"safe_hashes", hashes},
        {"metadata", metadata},
    });
  }
  const nlohmann::json state = {
      {"schema", std::string(RUN_STATE_SCHEMA)}, {"summary", state_summary}, {"results", state_results}};
  // The indent of 2 is part of the splice: results entries sit 4 spaces deep and their keys 6,
  // which is what the marker below expects. The strict handler throws on invalid UTF-8, and here
  // that happens before the sink has received anything.
  const std::string text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  // Each result's own key, at its depth: a key deeper in its metadata is indented further, and
  // a quote inside a string value is escaped.
  constexpr std::string_view EMPTY_TRACES = "\n      \"trace_ids\": []";
  std::vector<std::size_t> places;
  for (std::size_t at = text.find(EMPTY_TRACES); at != std::string::npos; at = text.find(EMPTY_TRACES, at + 1)) {
    // Stores the offset of the opening bracket. The marker is 22 characters long, so a match at
    // offset 100 gives 120, with the two characters of [] at 120 and 121.
    places.push_back(at + EMPTY_TRACES.size() - 2);
  }
  // Place i must belong to result i, which holds only when there is exactly one match per result.
  // A change of indent or key name would break the match, and this check stops the run state from
  // being written with identifiers missing or under the wrong result.
  if (places.size() != results.size()) throw std::logic_error("run state results out of place");
  std::size_t written = 0;
  std::string piece;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const TraceIdList& trace_ids = results[i].trace_ids;
    // The [] already in the text is right for this result. Since written does not move, it goes
    // out unchanged with the next stretch of text or with the tail.
    if (trace_ids.empty()) continue;
    // Sends the text from the end of the last replaced array up to, but not including, this
    // result's opening bracket.
    sink(std::string_view(text).substr(written, places[i] - written));
    piece = "[";
    for (std::size_t k = 0; k < trace_ids.size(); ++k) {
      piece += k == 0 ? "\n        " : ",\n        ";
      // Dumping the identifier as a JSON value adds the quotes and any escapes, with the same
      // settings as the main dump.
      piece += nlohmann::json(trace_ids.view(k)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      // Handing the piece over once it reaches 64 KiB keeps memory bounded for results with very
      // many traces. The separator depends on k and not on the piece being empty, so a flush in
      // the middle of the list loses no comma.
      if (piece.size() >= 65536) {
        sink(std::string_view(piece));
        piece.clear();
      }
    }
    piece += "\n      ]";
    sink(std::string_view(piece));
    // Skips the two characters of the [] that the spliced list has replaced.
    written = places[i] + 2;
  }
  sink(std::string_view(text).substr(written));
}

}  // namespace

std::string run_state_json(const ProjectSummary& summary, const std::vector<ArtifactResult>& results) {
  std::string out;
  emit_run_state(summary, results, [&out](std::string_view piece) { out += piece; });
  return out;
}

// The commit is reached only after the whole document has been emitted. If a dump or the place
// check throws, the function leaves without committing.
void write_run_state(const fs::path& path, const ProjectSummary& summary, const std::vector<ArtifactResult>& results) {
  AtomicFileWriter out(path);
  emit_run_state(summary, results, [&out](std::string_view piece) { out.write(piece); });
  out.commit();
}

// Throws when the file cannot be opened, the JSON does not parse, or a required key is missing or
// has the wrong type. Fields read through text_list, contains or value have a fallback when they
// are absent.
RunState read_run_state(const fs::path& private_dir) {
  RunState state;
std::ifstream in(private_dir / std::string(RUN_STATE_FILENAME), std::ios::binary);
  if (!in) throw std::runtime_error("run state is missing");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const nlohmann::json document = nlohmann::json::parse(buffer.str());
  const nlohmann::json& summary_json = document.at("summary");
  // A missing key or a value that is not an array gives an empty list, but an array element that
  // is not a string still throws.
  const auto text_list = [](const nlohmann::json& object, const char* key) {
    std::vector<std::string> values;
    if (object.contains(key) && object.at(key).is_array()) values = object.at(key).get<std::vector<std::string>>();
    return values;
  };

  for (const nlohmann::json& entry : document.at("results")) {
    ArtifactResult result{entry.at("source_file_id").get<std::string>(),
                          fs::path(entry.at("source_path").get<std::string>()),
                          file_kind_from_string(entry.at("kind").get<std::string>()),
                          safety_status_from_string(entry.at("status").get<std::string>())};
    for (const std::string& path : text_list(entry, "staged_paths")) result.staged_paths.emplace_back(path);
    result.safe_relative_paths = text_list(entry, "safe_relative_paths");
    result.trace_ids = text_list(entry, "trace_ids");
    if (entry.contains("issues")) {
      for (const nlohmann::json& issue : entry.at("issues")) result.issues.push_back(issue_from_json(issue));
    }
    result.entity_counts = counts_from_json(entry.value("entity_counts", nlohmann::json::object()));
    result.before_counts = counts_from_json(entry.value("before_counts", nlohmann::json::object()));
    result.after_counts = counts_from_json(entry.value("after_counts", nlohmann::json::object()));
    if (entry.contains("safe_hashes")) {
      for (const auto& [key, value] : entry.at("safe_hashes").items()) result.safe_hashes[key] = value.get<std::string>();
    }
    if (entry.contains("metadata") && entry.at("metadata").is_object()) {
      result.metadata = Json(entry.at("metadata"));
      const Json& metadata = result.metadata;
      // The disposition has no key of its own in a result entry, so it is recovered from the
      // metadata. Without a string there, the result keeps its default.
      if (metadata.contains("release_disposition") && metadata.at("release_disposition").is_string()) {
        result.release_disposition =
            release_disposition_from_string(metadata.at("release_disposition").get<std::string>());
      }
      if (metadata.contains("approved_shifted_dates") && metadata.at("approved_shifted_dates").is_array()) {
        result.approved_shifted_dates = metadata.at("approved_shifted_dates").get<std::vector<std::string>>();
      }
    }
    state.results.push_back(std::move(result));
  }

  ProjectSummary& summary = state.summary;
  summary.project_id = summary_json.at("project_id").get<std::string>();
  summary.project_name = summary_json.at("project_name").get<std::string>();
  summary.status = safety_status_from_string(summary_json.at("status").get<std::string>());
  const std::string output_dir = summary_json.value("output_dir", nlohmann::json(nullptr)).is_string()
                                     ? summary_json.at("output_dir").get<std::string>()
                                     : std::string();
  // Null, a missing key and an empty string all leave the output directory unset.
  if (!output_dir.empty()) summary.output_dir = fs::path(output_dir);
  summary.source_count = summary_json.at("source_count").get<std::int64_t>();
  summary.output_count = summary_json.at("output_count").get<std::int64_t>();
  summary.issue_count = summary_json.at("issue_count").get<std::int64_t>();
  summary.trace_count = summary_json.at("trace_count").get<std::int64_t>();
  summary.entity_counts = counts_from_json(summary_json.value("entity_counts", nlohmann::json::object()));
  // Joins the issues in result order, which is why the results are read first. The issue count
  // above is the stored number and is not recomputed from this list.
  for (const ArtifactResult& result : state.results) {
    summary.issues.insert(summary.issues.end(), result.issues.begin(), result.issues.end());
  }
  summary.started_at = summary_json.at("started_at").get<std::string>();
  if (summary_json.contains("completed_at") && summary_json.at("completed_at").is_string()) {
    summary.completed_at = summary_json.at("completed_at").get<std::string>();
  }
  // The fallback of value() covers only an absent key; a key that is present with null or another
  // wrong type throws.
  summary.rule_pack_version = summary_json.value("rule_pack_version", "");
  summary.model_pack_version = summary_json.value("model_pack_version", "");
  // An absent key means every entity type was selected, whereas a stored empty list stays empty.
  summary.selected_entity_types = summary_json.contains("selected_entity_types")
                                      ? text_list(summary_json, "selected_entity_types")
                                      : sorted_type_values(ALL_ENTITY_TYPES);
  summary.selection_complete = summary_json.value("selection_complete", true);
  summary.selection_origin = summary_json.value("selection_origin", "manual_or_default");
  summary.discovered_entity_types = text_list(summary_json, "discovered_entity_types");
  // Three states survive the round trip: true, false, and unset for null or a missing key.
  if (summary_json.contains("discovery_complete") && summary_json.at("discovery_complete").is_boolean()) {
    summary.discovery_complete = summary_json.at("discovery_complete").get<bool>();
  }
  return state;
}

// Returns the folder names of the projects it removed, and an empty list when there is no projects
// folder.
std::vector<std::string> remove_unfinished_projects(std::chrono::seconds grace) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  const fs::path projects = private_root_location() / PROJECTS_FOLDER_NAME;
  std::error_code error;
  if (!fs::is_directory(projects, error)) return removed;
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::directory_iterator(projects, error)) {
    const std::string name = entry.path().filename().string();
    // Paths are gathered first and removed later, so the directory does not change while it is
    // being iterated. The symlink test is needed because is_directory follows links, and a link to
    // a folder would otherwise pass.
    if (is_project_id(name) && entry.is_directory(error) && !entry.is_symlink(error)) candidates.push_back(entry.path());
  }
  const auto now = fs::file_time_type::clock::now();
  const auto abandoned = [&](const fs::path& project) {
    std::error_code error;
    // A run state means the project is kept. An error means the answer is unknown, so the project
    // is kept as well; a file that is simply absent does not set the error.
    if (fs::exists(project / RUN_STATE_FILENAME, error) || error) return false;
    // With a lock file present the age does not matter. Without one the folder must have been
    // unmodified for the grace period: with a grace of 3600 seconds, a folder changed 600 seconds
    // ago stays.
    if (fs::exists(project / PROJECT_LOCK_FILENAME, error)) return true;
    const auto modified = fs::last_write_time(project, error);
    // The error is tested first because last_write_time returns the minimum time on failure, which
    // must not enter the subtraction.
    return !error && now - modified >= grace;
  };
  for (const fs::path& project : candidates) {
    // The test runs here first, and the same predicate is handed on so that discard_if_abandoned
    // can ask it again. Only a project it reports as discarded is listed.
    if (abandoned(project) && ProjectWorkspace::discard_if_abandoned(project, abandoned)) {
      removed.push_back(project.filename().string());
    }
  }
  return removed;
}

}  // namespace larkspan
