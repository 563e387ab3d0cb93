#include "larkspan/run/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/adapters/text/text_adapter.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/deliver/package_documents.hpp"
#include "larkspan/deliver/publication.hpp"
#include "larkspan/deliver/release_disposition.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/project/inventory.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/verify/residual_scanner.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

std::string position(std::size_t index, std::size_t total) {
  return std::to_string(index) + "/" + std::to_string(total);
}

nlohmann::json counts_json(const Counts& counts) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : counts) out[key] = value;
  return out;
}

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

std::vector<std::string> sorted_values(const EntityTypeSet& types) {
  std::vector<std::string> values;
  for (EntityType type : types) values.emplace_back(to_string(type));
  std::sort(values.begin(), values.end());
  return values;
}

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

}  // namespace

std::optional<fs::path> PipelineOutcome::mapping_path() const {
  if (!summary.output_dir) return std::nullopt;
  return *summary.output_dir / std::string(MAPPING_FILENAME);
}

std::optional<fs::path> PipelineOutcome::data_folder_path() const {
  if (!summary.output_dir) return std::nullopt;
  return *summary.output_dir / std::string(DATA_FOLDER_NAME);
}

LarkSpanPipeline::LarkSpanPipeline(std::shared_ptr<DetectorEnsemble> detector)
    : detector_(detector ? std::move(detector) : std::make_shared<DetectorEnsemble>()),
      unsupported_(std::make_shared<UnsupportedAdapter>()) {
  adapters_[FileKind::TEXT] = std::make_shared<TextAdapter>();
}

void LarkSpanPipeline::set_adapter(FileKind kind, std::shared_ptr<FormatAdapter> adapter) {
  adapters_[kind] = std::move(adapter);
}

FormatAdapter& LarkSpanPipeline::adapter_for(FileKind kind) {
  const auto found = adapters_.find(kind);
  return found != adapters_.end() ? *found->second : *unsupported_;
}

Json routing_delta(const Json& before, const Json& after) {
  std::set<std::string> keys;
  for (const Json* snapshot : {&before, &after}) {
    if (!snapshot->is_object()) continue;
    for (const auto& item : snapshot->items()) keys.insert(item.key());
  }
  const auto integer = [](const Json& snapshot, const std::string& key) -> std::int64_t {
    if (!snapshot.is_object() || !snapshot.contains(key)) return 0;
    const Json& value = snapshot.at(key);
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return value.is_number() ? value.get<std::int64_t>() : 0;
  };
  Json delta = Json::object();
  for (const std::string& key : keys) {
    if (key == "model_runtime_loaded") {
      delta[key] = after.is_object() && after.contains(key) ? after.at(key) : Json(false);
    } else if (key == "model_cpu_threads") {
      delta[key] = after.is_object() && after.contains(key) ? after.at(key) : Json(0);
    } else {
      delta[key] = integer(after, key) - integer(before, key);
    }
  }
  return delta;
}

std::string run_state_json(const ProjectSummary& summary, const std::vector<ArtifactResult>& results) {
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
        {"trace_ids", result.trace_ids},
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
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

PipelineOutcome LarkSpanPipeline::run(const std::vector<fs::path>& sources, const fs::path& output_parent,
                                      const PipelineRunOptions& options) {
  if (sources.empty()) throw std::invalid_argument("at least one source file or folder is required");

  const EntityTypeSet selection = normalize_selected_entity_types(options.selected_entity_types);
  EntityFilteringDetector run_detector(*detector_, selection);
  ResidualIntegrityScanner integrity(run_detector, selection);
  detector_->reset_routing_metrics();
  MonotonicProgress progress(options.progress);

  progress.report("验证输入路径 / Validating input paths", 0.01);
  validate_source_output_paths(sources, output_parent);

  progress.report("创建本机加密项目 / Creating local encrypted project", 0.03);
  std::string project_name = trim_whitespace(options.project_name);
  if (project_name.empty()) project_name = std::string(DEFAULT_PROJECT_NAME);
  PipelineOutcome outcome;
  outcome.workspace = ProjectWorkspace::create(project_name, output_parent, std::nullopt, options.persist_os_key);
  ProjectWorkspace& workspace = *outcome.workspace;

  progress.report("清点文件并计算哈希 / Inventorying files and hashes", 0.06);
  const std::vector<InventoryItem> inventory = build_inventory(sources, workspace.trace_factory());
  std::vector<const InventoryItem*> active;
  for (const InventoryItem& item : inventory) {
    if (!item.ignored) active.push_back(&item);
  }

  Pseudonymizer pseudonymizer(workspace.trace_factory(), workspace.vault(), &workspace.mapping_journal());
  AdapterContext context{workspace.safe_stage_root(), workspace.trace_factory(), workspace.vault(),
                         &workspace.mapping_journal(), run_detector, pseudonymizer, {}, selection};
  progress.report("文件清点完成 / Inventory complete", 0.08);

  const std::size_t total = std::max<std::size_t>(active.size(), 1);
  const fs::path safe_root = workspace.safe_stage_root();
  bool interrupted = false;
  for (std::size_t index = 1; index <= active.size(); ++index) {
    // Between files every earlier file is complete and its state saved.
    if (interruption_requested()) {
      interrupted = true;
      break;
    }
    const InventoryItem& item = *active[index - 1];
    const double start = 0.08 + 0.8 * static_cast<double>(index - 1) / static_cast<double>(total);
    const double end = 0.08 + 0.8 * static_cast<double>(index) / static_cast<double>(total);
    const double adapter_end = start + 0.76 * (end - start);
    const double verify_end = start + 0.94 * (end - start);
    const std::string where = position(index, active.size());
    const std::string prefix = "文件 " + where + " · ";
    const auto timer = std::chrono::steady_clock::now();
    const Json routing_before = detector_->routing_metrics();

    progress.report("处理文件 " + where + " / Processing file " + where, start);
    context.progress = progress.mapped_callback(start, adapter_end, prefix);
    if (!item.is_symlink && !item.source_hash.empty()) {
      workspace.vault().record_file(item.source_file_id, item.source_path, item.source_hash, item.size_bytes,
                                    item.kind);
    }
    FormatAdapter& adapter = adapter_for(item.kind);
    ArtifactResult result{item.source_file_id, item.source_path, item.kind, SafetyStatus::BLOCKED};
    try {
      result = adapter.process(context, item);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (!is_recoverable_runtime_failure(failure)) throw;
      const std::string kind_name = failure_kind_name(failure);
      const IssueCode code = IssueCode::UNHANDLED_ADAPTER_FAILURE;
      record_private_failure(std::string(to_string(code)), "deidentify", failure, progress.fraction());
      result = ArtifactResult{item.source_file_id, item.source_path, item.kind, SafetyStatus::BLOCKED};
      result.issues.push_back(Issue::from_code(code, item.source_file_id, std::nullopt, Json::object(), kind_name));
    }

    progress.report("核验文件 " + where + " / Verifying file " + where, adapter_end);
    if (!item.is_symlink && !verify_source_unchanged(item)) {
      result.issues.push_back(Issue::from_code(IssueCode::SOURCE_CHANGED_DURING_PROCESSING, item.source_file_id));
      result.status = SafetyStatus::BLOCKED;
    }

    std::vector<Issue> residual = integrity.verify(result, progress.mapped_callback(adapter_end, verify_end, prefix));
    int rounds = 0;
    while (!residual.empty() && rounds < MAX_INTEGRITY_REMEDIATION_ROUNDS && adapter.offers_residual_remediation() &&
           std::all_of(residual.begin(), residual.end(),
                       [](const Issue& issue) { return issue.code == IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED; })) {
      progress.report("修复独立扫描残留 " + where + " / Remediating verified residuals " + where, verify_end);
      if (!adapter.remediate_residuals(context, item, result, residual)) break;
      ++rounds;
      result.metadata["integrity_remediation_rounds"] = rounds;
      result.after_counts.clear();
      const std::string rescan = prefix + "复扫 " + std::to_string(rounds) + " / Rescan " + std::to_string(rounds) + " · ";
      residual = integrity.verify(result, progress.mapped_callback(adapter_end, verify_end, rescan));
    }
    if (!residual.empty()) {
      result.issues.insert(result.issues.end(), residual.begin(), residual.end());
      result.status = SafetyStatus::BLOCKED;
    }

    const bool model_types_selected = std::any_of(selection.begin(), selection.end(),
                                                  [](EntityType type) { return MODEL_ENTITY_TYPES.contains(type); });
    if (item.kind != FileKind::UNSUPPORTED && !detector_->model_available() && model_types_selected &&
        is_releasable(result.status)) {
      result.issues.push_back(Issue::from_code(IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE, item.source_file_id));
      result.status = SafetyStatus::NEEDS_REVIEW;
    }

    apply_release_disposition(result, safe_root);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - timer;
    result.metadata["processing_seconds"] = round_half_even(elapsed.count(), 3);
    result.metadata["detection_routing"] = routing_delta(routing_before, detector_->routing_metrics());

    progress.report("保存本机映射 " + where + " / Saving local map " + where, verify_end);
    outcome.results.push_back(std::move(result));
    workspace.vault().save();
    progress.report("文件 " + where + " 完成 / File " + where + " complete", end);
  }

  progress.report("汇总安全闸门 / Evaluating safety gate", 0.9);
  const std::string completed_at = utc_now_iso();
  ProjectSummary& summary = outcome.summary;
  summary.project_id = workspace.project_id();
  summary.project_name = workspace.project_name();
  summary.started_at = workspace.created_at();
  summary.completed_at = completed_at;
  summary.source_count = static_cast<std::int64_t>(active.size());
  summary.output_count = 0;
  summary.trace_count = 0;
  std::vector<Counts> released_counts;
  bool all_pass = !outcome.results.empty();
  for (const ArtifactResult& result : outcome.results) {
    summary.issues.insert(summary.issues.end(), result.issues.begin(), result.issues.end());
    summary.output_count += static_cast<std::int64_t>(result.staged_paths.size());
    all_pass = all_pass && result.status == SafetyStatus::PASS;
    if (result.is_released()) {
      summary.trace_count += static_cast<std::int64_t>(result.trace_ids.size());
      released_counts.push_back(result.entity_counts);
    }
  }
  // An interrupted run releases nothing: its sources were not all seen.
  summary.status = outcome.results.empty() || interrupted ? SafetyStatus::BLOCKED
                   : all_pass                              ? SafetyStatus::PASS
                                                           : SafetyStatus::PARTIAL;
  summary.issue_count = static_cast<std::int64_t>(summary.issues.size());
  summary.entity_counts = merge_counts(released_counts);
  summary.rule_pack_version = std::string(RULE_PACK_VERSION);
  summary.model_pack_version = detector_->model_detector().version();
  summary.selected_entity_types = sorted_values(selection);
  summary.selection_complete = selection.size() == ENTITY_TYPE_ENUMERATION.size();
  summary.selection_origin = "manual_or_default";

  if (summary.status == SafetyStatus::PASS || summary.status == SafetyStatus::PARTIAL) {
    progress.report("生成安全报告 / Writing safe package reports", 0.92);
    const std::vector<std::string> documents = write_package_documents(safe_root, summary, outcome.results);
    progress.report("生成对应表与脱敏文件夹 / Creating two output items", 0.94);
    const DeliverySelection selection_facts{summary.selected_entity_types, summary.selection_origin,
                                            summary.discovered_entity_types, summary.discovery_complete};
    summary.output_dir = publish_delivery(workspace, completed_at, delivery_allow_list(outcome.results, documents),
                                          selection_facts, progress.mapped_callback(0.94, 0.985));
  } else {
    progress.report("保留本机复核区 / Withholding external package", 0.95);
    workspace.vault().audit(interrupted ? "run_interrupted" : "release_withheld",
                            Json{{"status", std::string(to_string(summary.status))},
                                 {"issue_count", summary.issue_count}});
    workspace.vault().save();
  }

  progress.report("保存私有运行状态 / Saving private run state", 0.99);
  atomic_write_text(workspace.private_dir() / std::string(RUN_STATE_FILENAME),
                    run_state_json(summary, outcome.results));
  workspace.mapping_journal().close();
  const std::string gate(to_string(summary.status));
  progress.report("安全闸门 " + gate + " / Gate " + gate, 1.0);
  detector_->release_runtime();
  if (interrupted) throw OperationInterrupted();
  return outcome;
}

void LarkSpanPipeline::approve_review(const PipelineOutcome&, std::string_view) const {
  throw std::invalid_argument(
      "manual release override is disabled; only PASS or safe PARTIAL artifacts can enter the user output");
}

PipelineOutcome LarkSpanPipeline::load_outcome(const fs::path& private_dir) {
  PipelineOutcome outcome;
  outcome.workspace = ProjectWorkspace::open(private_dir);
  try {
    std::ifstream in(private_dir / std::string(RUN_STATE_FILENAME), std::ios::binary);
    if (!in) throw std::runtime_error("run state is missing");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const nlohmann::json state = nlohmann::json::parse(buffer.str());
    const nlohmann::json& summary_json = state.at("summary");
    const auto text_list = [](const nlohmann::json& object, const char* key) {
      std::vector<std::string> values;
      if (object.contains(key) && object.at(key).is_array()) values = object.at(key).get<std::vector<std::string>>();
      return values;
    };

    for (const nlohmann::json& entry : state.at("results")) {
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
        if (metadata.contains("release_disposition") && metadata.at("release_disposition").is_string()) {
          result.release_disposition =
              release_disposition_from_string(metadata.at("release_disposition").get<std::string>());
        }
        if (metadata.contains("approved_shifted_dates") && metadata.at("approved_shifted_dates").is_array()) {
          result.approved_shifted_dates = metadata.at("approved_shifted_dates").get<std::vector<std::string>>();
        }
      }
      outcome.results.push_back(std::move(result));
    }

    ProjectSummary& summary = outcome.summary;
    summary.project_id = summary_json.at("project_id").get<std::string>();
    summary.project_name = summary_json.at("project_name").get<std::string>();
    summary.status = safety_status_from_string(summary_json.at("status").get<std::string>());
    const std::string output_dir = summary_json.value("output_dir", nlohmann::json(nullptr)).is_string()
                                       ? summary_json.at("output_dir").get<std::string>()
                                       : std::string();
    if (!output_dir.empty()) summary.output_dir = fs::path(output_dir);
    summary.source_count = summary_json.at("source_count").get<std::int64_t>();
    summary.output_count = summary_json.at("output_count").get<std::int64_t>();
    summary.issue_count = summary_json.at("issue_count").get<std::int64_t>();
    summary.trace_count = summary_json.at("trace_count").get<std::int64_t>();
    summary.entity_counts = counts_from_json(summary_json.value("entity_counts", nlohmann::json::object()));
    for (const ArtifactResult& result : outcome.results) {
      summary.issues.insert(summary.issues.end(), result.issues.begin(), result.issues.end());
    }
    summary.started_at = summary_json.at("started_at").get<std::string>();
    if (summary_json.contains("completed_at") && summary_json.at("completed_at").is_string()) {
      summary.completed_at = summary_json.at("completed_at").get<std::string>();
    }
    summary.rule_pack_version = summary_json.value("rule_pack_version", "");
    summary.model_pack_version = summary_json.value("model_pack_version", "");
    summary.selected_entity_types = summary_json.contains("selected_entity_types")
                                        ? text_list(summary_json, "selected_entity_types")
                                        : sorted_values(ALL_ENTITY_TYPES);
    summary.selection_complete = summary_json.value("selection_complete", true);
    summary.selection_origin = summary_json.value("selection_origin", "manual_or_default");
    summary.discovered_entity_types = text_list(summary_json, "discovered_entity_types");
    if (summary_json.contains("discovery_complete") && summary_json.at("discovery_complete").is_boolean()) {
      summary.discovery_complete = summary_json.at("discovery_complete").get<bool>();
    }
  } catch (...) {
    outcome.workspace->vault().close();
    throw;
  }
  return outcome;
}

}  // namespace larkspan
