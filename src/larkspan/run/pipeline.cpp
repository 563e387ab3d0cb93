/*
 * Runs a de-identification from source paths to a published delivery, and reloads the recorded
 * outcome of an earlier run. Each file that the inventory does not ignore goes through the adapter
 * for its kind, a check that its source is unchanged and an independent residual scan, and ends as
 * a result with a status. Those results then decide what stays staged, the status of the whole run
 * and whether anything is published. One workspace supplies the vault, the mapping journal and the
 * staging folder to all these steps. The order matters: the journal stops writing behind before
 * results are settled, and the run state is written before an interruption is thrown.
 */
#include "larkspan/run/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/adapters/dicom/dicom_adapter.hpp"
#include "larkspan/adapters/image/image_adapter.hpp"
#include "larkspan/adapters/image/image_sanitizer.hpp"
#include "larkspan/adapters/table/table_adapter.hpp"
#include "larkspan/adapters/text/text_adapter.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/base/worker_group.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/deliver/package_documents.hpp"
#include "larkspan/deliver/publication.hpp"
#include "larkspan/deliver/release_disposition.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/project/inventory.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/run/run_state.hpp"
#include "larkspan/verify/residual_scanner.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// The index counts from 1, so the second of five files reads "2/5".
std::string position(std::size_t index, std::size_t total) {
  return std::to_string(index) + "/" + std::to_string(total);
}

}  // namespace

// Empty when the run published nothing, because output_dir is set only by a completed delivery and
// reset when one is interrupted.
std::optional<fs::path> PipelineOutcome::mapping_path() const {
  if (!summary.output_dir) return std::nullopt;
  return *summary.output_dir / std::string(MAPPING_FILENAME);
}

std::optional<fs::path> PipelineOutcome::data_folder_path() const {
  if (!summary.output_dir) return std::nullopt;
  return *summary.output_dir / std::string(DATA_FOLDER_NAME);
}

// Without a detector the pipeline makes a default ensemble. A detector passed in stays shared with
// the caller, so its metrics and runtime are affected by run(). One image sanitizer serves the
// image adapter, the DICOM adapter and, through its engine, the residual scanner.
LarkSpanPipeline::LarkSpanPipeline(std::shared_ptr<DetectorEnsemble> detector)
    : detector_(detector ? std::move(detector) : std::make_shared<DetectorEnsemble>()),
      image_sanitizer_(std::make_shared<ImageSanitizer>()),
      unsupported_(std::make_shared<UnsupportedAdapter>()) {
  adapters_[FileKind::TEXT] = std::make_shared<TextAdapter>();
  adapters_[FileKind::IMAGE] = std::make_shared<ImageAdapter>(image_sanitizer_);
  // The callback holds its own shared pointer to the sanitizer and not the pipeline, so it stays
  // valid for as long as the adapter lives.
  adapters_[FileKind::DICOM] = std::make_shared<DicomAdapter>(
      [sanitizer = image_sanitizer_](ArtifactSession& session, const cv::Mat& preview, std::int64_t frame,
                                     bool inspect_faces) {
        std::vector<Rectangle> boxes =
            sanitizer->process_frame(session, preview, frame, Json{{"dicom_frame", frame}}, inspect_faces, false)
                .redaction_boxes;
        // The sanitizer paints its boxes' last row and column; the pixel data is filled up to
        // but excluding them, so they are widened by one to cover what the preview showed painted.
        for (Rectangle& box : boxes) {
          // A box with left 2 and right 5 covers columns 2 to 5. With right raised to 6, a fill
          // that stops before 6 covers the same four columns.
          box.right += 1;
          box.bottom += 1;
        }
        return boxes;
      });
  adapters_[FileKind::TABLE] = std::make_shared<TableAdapter>();
}

// Replaces the adapter of that kind for later files. The pointer must not be null, because
// adapter_for dereferences whatever is stored.
void LarkSpanPipeline::set_adapter(FileKind kind, std::shared_ptr<FormatAdapter> adapter) {
  adapters_[kind] = std::move(adapter);
}

// A kind without an entry in the map gets the unsupported adapter, so the caller receives a usable
// reference in either case.
FormatAdapter& LarkSpanPipeline::adapter_for(FileKind kind) {
  const auto found = adapters_.find(kind);
  return found != adapters_.end() ? *found->second : *unsupported_;
}

// What one file added to the detector's running counters. Keys come from both snapshots, so a
// counter that first appears afterwards still counts from 0: before {"a": 3}, after {"a": 5, "b":
// 2} gives {"a": 2, "b": 2}. A key found only in the earlier snapshot comes out negative.
Json routing_delta(const Json& before, const Json& after) {
  std::set<std::string> keys;
  for (const Json* snapshot : {&before, &after}) {
    if (!snapshot->is_object()) continue;
    for (const auto& item : snapshot->items()) keys.insert(item.key());
  }
  // A missing key or a value that is neither number nor boolean reads as 0, so an unexpected entry
  // cannot throw here. Booleans count as 1 or 0.
  const auto integer = [](const Json& snapshot, const std::string& key) -> std::int64_t {
    if (!snapshot.is_object() || !snapshot.contains(key)) return 0;
    const Json& value = snapshot.at(key);
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return value.is_number() ? value.get<std::int64_t>() : 0;
  };
  Json delta = Json::object();
  for (const std::string& key : keys) {
    // This key and the thread count describe a state and not an amount, so the later value is
    // taken as it is. Subtracting would turn a runtime loaded both before and after into 0.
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

// An ordinary failure inside an adapter blocks that file and the run goes on; a failure that is
// not recoverable, or one outside the adapter step, ends the run. An interruption is recorded
// first and then thrown, so a caller receives an outcome only from a run that was not interrupted.
PipelineOutcome LarkSpanPipeline::run(const std::vector<fs::path>& sources, const fs::path& output_parent,
                                      const PipelineRunOptions& options) {
  if (sources.empty()) throw std::invalid_argument("at least one source file or folder is required");

  // The same normalized selection drives the filtered detector, the residual scanner and the
  // adapter context, so verification is set to the types that processing was asked to handle.
  const EntityTypeSet selection = normalize_selected_entity_types(options.selected_entity_types);
  EntityFilteringDetector run_detector(*detector_, selection);
  ResidualIntegrityScanner integrity(run_detector, selection, &image_sanitizer_->engine());
  detector_->reset_routing_metrics();
  MonotonicProgress progress(options.progress);

  progress.report("验证输入路径 / Validating input paths", 0.01);
  // Checked before the workspace is created, so rejected paths leave no project behind.
  validate_source_output_paths(sources, output_parent);

  progress.report("创建本机加密项目 / Creating local encrypted project", 0.03);
  std::string project_name = trim_whitespace(options.project_name);
  if (project_name.empty()) project_name = std::string(DEFAULT_PROJECT_NAME);
  PipelineOutcome outcome;
  outcome.workspace = ProjectWorkspace::create(project_name, output_parent, options.project_key, options.persist_os_key);
  ProjectWorkspace& workspace = *outcome.workspace;
  // A run that fails before it records its state leaves nothing a user could reopen: its
  // project goes, key included, instead of lingering as an orphan. An interrupted run has
  // recorded its state by the time it throws.
  struct DiscardUnfinished {
    ProjectWorkspace& workspace;
    // The count is compared with its value at construction rather than with zero, so a run started
    // while another exception is already unwinding is not mistaken for a failed one.
    const int exceptions_before = std::uncaught_exceptions();
    ~DiscardUnfinished() {
      // The overload with an error code keeps the check from throwing inside a destructor during
      // unwinding, which would end the process.
      std::error_code error;
      if (std::uncaught_exceptions() > exceptions_before &&
          !fs::exists(workspace.private_dir() / std::string(RUN_STATE_FILENAME), error)) {
        workspace.discard();
      }
    }
  } discard_unfinished{workspace};

  progress.report("清点文件并计算哈希 / Inventorying files and hashes", 0.06);
  const std::vector<InventoryItem> inventory = build_inventory(sources, workspace.trace_factory());
  // Points into the inventory, which is const and outlives the loop, so the pointers stay valid.
  // Ignored entries get no result and do not count as sources.
  std::vector<const InventoryItem*> active;
  for (const InventoryItem& item : inventory) {
    if (!item.ignored) active.push_back(&item);
  }

  Pseudonymizer pseudonymizer(workspace.trace_factory(), workspace.vault(), &workspace.mapping_journal());
  AdapterContext context{workspace.safe_stage_root(), workspace.trace_factory(), workspace.vault(),
                         &workspace.mapping_journal(), run_detector, pseudonymizer, {}, selection};
  // With a second processor the journal writes behind and a batch's keyed derivations are spread
  // over the processors; the outputs are the same as on one.
  const unsigned processors = usable_processors();
  // One processor is left for the thread running this loop: four processors give three workers.
  // With a single processor the group is empty and the context is not given it.
  WorkerGroup workers(processors > 1 ? processors - 1 : 0);
  if (processors > 1) {
    context.workers = &workers;
    workspace.mapping_journal().write_behind(true);
  }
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
    // Files share the range 0.08 to 0.88 equally, whatever their size. For the second of four,
    // start is 0.28 and end 0.48; the adapter runs up to 0.432 and verification up to 0.468, which
    // leaves the rest for saving.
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
    // Links and entries without a hash are not recorded in the vault, though they still get a
    // result below.
    if (!item.is_symlink && !item.source_hash.empty()) {
      workspace.vault().record_file(item.source_file_id, item.source_path, item.source_hash, item.size_bytes,
                                    item.kind);
    }
    FormatAdapter& adapter = adapter_for(item.kind);
    // Starts as BLOCKED, so a file counts as releasable only after an adapter has said so.
    ArtifactResult result{item.source_file_id, item.source_path, item.kind, SafetyStatus::BLOCKED};
    try {
      if (item.refusal) {
        // Listed by name only: the entry could not be read, so nothing of it is processed.
        result.status = facts_of(*item.refusal).status;
        result.issues.push_back(Issue::from_code(*item.refusal, item.source_file_id));
      } else {
        // The next file's model inferences may run on a processor this one leaves idle.
        if (index < active.size() && !active[index]->refusal) {
          // The loop index counts from 1, so active[index] is the next file and exists only while
          // index is below the size.
          adapter_for(active[index]->kind).prefetch(context, *active[index]);
        }
        result = adapter.process(context, item);
      }
      // The journal settles on its own thread while the last file is verified (a remediation's
      // writes would only need settling again).
      if (index == active.size()) workspace.mapping_journal().settle_behind();
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      // A failure that is not recoverable leaves the run here. No run state exists yet, so the
      // guard above discards the project.
      if (!is_recoverable_runtime_failure(failure)) throw;
      const std::string kind_name = failure_kind_name(failure);
      const IssueCode code = IssueCode::UNHANDLED_ADAPTER_FAILURE;
      record_private_failure(std::string(to_string(code)), "deidentify", failure, progress.fraction());
      // The result is rebuilt from nothing, because the failure may have come after process()
      // returned, for instance while the journal was settling. The issue carries the kind of
      // failure, while the exception itself goes to the private record.
      result = ArtifactResult{item.source_file_id, item.source_path, item.kind, SafetyStatus::BLOCKED};
      result.issues.push_back(Issue::from_code(code, item.source_file_id, std::nullopt, Json::object(), kind_name));
    }

    progress.report("核验文件 " + where + " / Verifying file " + where, adapter_end);
    // Checked after the adapter has finished, so a change made while it was reading is caught too.
    // It blocks the file whatever status the adapter gave.
    if (!item.is_symlink && !item.refusal && !verify_source_unchanged(item)) {
      result.issues.push_back(Issue::from_code(IssueCode::SOURCE_CHANGED_DURING_PROCESSING, item.source_file_id));
      result.status = SafetyStatus::BLOCKED;
    }

    std::vector<Issue> residual = integrity.verify(result, progress.mapped_callback(adapter_end, verify_end, prefix));
    int rounds = 0;
    // Remediation is tried only while every finding is a residual match. One finding of another
    // kind stops it, since rewriting the output would not settle that one. The loop also ends when
    // a rescan finds nothing, the round limit is reached or the adapter declines.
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
    // Holds the findings of the latest scan only; those that a remediation round removed are not
    // reported as issues.
    if (!residual.empty()) {
      result.issues.insert(result.issues.end(), residual.begin(), residual.end());
      result.status = SafetyStatus::BLOCKED;
    }

    const bool model_types_selected = std::any_of(selection.begin(), selection.end(),
                                                  [](EntityType type) { return MODEL_ENTITY_TYPES.contains(type); });
    // Lowers only a result that would otherwise be released, so a BLOCKED one keeps its stricter
    // status. A selection without model-detected types does not need the model and is unaffected.
    if (item.kind != FileKind::UNSUPPORTED && !detector_->model_available() && model_types_selected &&
        is_releasable(result.status)) {
      result.issues.push_back(Issue::from_code(IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE, item.source_file_id));
      result.status = SafetyStatus::NEEDS_REVIEW;
    }

    // Covers processing, verification and any remediation rounds, but not the saving that follows.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - timer;
    result.metadata["processing_seconds"] = round_half_even(elapsed.count(), 3);
    result.metadata["detection_routing"] = routing_delta(routing_before, detector_->routing_metrics());

    progress.report("保存本机映射 " + where + " / Saving local map " + where, verify_end);
    outcome.results.push_back(std::move(result));
    // Costs what this file added, not the size of the vault; delivery writes the full image.
    workspace.vault().save_changes();
    progress.report("文件 " + where + " 完成 / File " + where + " complete", end);
  }

  // Every write is made (or its failure thrown) before anything reads the journal.
  workspace.mapping_journal().write_behind(false);
  // Once for the whole run: each result's outputs are kept or removed by one walk of the staging
  // folder. Until then withheld outputs wait there, in the private folder, like any staged file.
  apply_release_dispositions(outcome.results, safe_root);
  progress.report("汇总安全闸门 / Evaluating safety gate", 0.9);
  // Taken once and passed to the delivery as well, so the summary and the published output carry
  // the same time.
  const std::string completed_at = utc_now_iso();
  ProjectSummary& summary = outcome.summary;
  summary.project_id = workspace.project_id();
  summary.project_name = workspace.project_name();
  summary.started_at = workspace.created_at();
  summary.completed_at = completed_at;
  // Counts the files meant to be processed, not those reached: a run interrupted after two of five
  // still states 5.
  summary.source_count = static_cast<std::int64_t>(active.size());
  summary.output_count = 0;
  summary.trace_count = 0;
  std::vector<Counts> released_counts;
  // Without results this starts false. With results, a single one that is not PASS makes an
  // uninterrupted run PARTIAL, even if no file was released.
  bool all_pass = !outcome.results.empty();
  for (const ArtifactResult& result : outcome.results) {
    summary.issues.insert(summary.issues.end(), result.issues.begin(), result.issues.end());
    summary.output_count += static_cast<std::int64_t>(result.staged_paths.size());
    all_pass = all_pass && result.status == SafetyStatus::PASS;
    // Trace and entity counts cover released files only, while the issues above come from every
    // result, so a withheld file still explains itself in the summary.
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
  summary.selected_entity_types = sorted_type_values(selection);
  summary.selection_complete = selection.size() == ENTITY_TYPE_ENUMERATION.size();
  summary.selection_origin = "manual_or_default";

  if (summary.status == SafetyStatus::PASS || summary.status == SafetyStatus::PARTIAL) {
    try {
      progress.report("生成安全报告 / Writing safe package reports", 0.92);
      // The documents are written into the staging folder first and their names returned, because
      // the delivery takes only what the allow list built from them and the results names.
      const std::vector<std::string> documents = write_package_documents(safe_root, summary, outcome.results);
      progress.report("生成对应表与脱敏文件夹 / Creating two output items", 0.94);
      const DeliverySelection selection_facts{summary.selected_entity_types, summary.selection_origin,
                                              summary.discovered_entity_types, summary.discovery_complete};
      summary.output_dir = publish_delivery(workspace, completed_at, delivery_allow_list(outcome.results, documents),
                                            selection_facts, progress.mapped_callback(0.94, 0.985));
      // The delivery is on disk and flushed; a second copy of every output would only linger in
      // the private folder.
      std::error_code ignored;
      // A failed removal is ignored: the delivery already exists, and leftover staged files are no
      // reason to fail the run.
      fs::remove_all(safe_root, ignored);
    } catch (const OperationInterrupted&) {
      // Stopped while the delivery was assembled: nothing was published, and the run is
      // recorded as interrupted like one stopped between files.
      interrupted = true;
      // Undoes the status computed earlier, so that the branch below records the interruption and
      // the saved state names no output folder.
      summary.status = SafetyStatus::BLOCKED;
      summary.output_dir.reset();
    }
  }
  // Reached by blocked and interrupted runs alike; the audit event tells them apart. The vault is
  // saved here because no delivery has written it.
  if (!summary.output_dir) {
    progress.report("保留本机复核区 / Withholding external package", 0.95);
    workspace.vault().audit(interrupted ? "run_interrupted" : "release_withheld",
                            Json{{"status", std::string(to_string(summary.status))},
                                 {"issue_count", summary.issue_count}});
    workspace.vault().save();
  }

  progress.report("保存私有运行状态 / Saving private run state", 0.99);
  // Once this file exists the guard keeps the project, so it must be written before the
  // interruption is thrown below.
  write_run_state(workspace.private_dir() / std::string(RUN_STATE_FILENAME), summary, outcome.results);
  workspace.mapping_journal().close();
  const std::string gate(to_string(summary.status));
  progress.report("安全闸门 " + gate + " / Gate " + gate, 1.0);
  detector_->release_runtime();
  // Thrown last, when the state is saved, the journal closed and the model runtime released, so
  // the project can be opened again with load_outcome.
  if (interrupted) throw OperationInterrupted();
  return outcome;
}

// Refuses every call, whatever the outcome or text passed in, so a withheld result cannot be
// released through it.
void LarkSpanPipeline::approve_review(const PipelineOutcome&, std::string_view) const {
  throw std::invalid_argument(
      "manual release override is disabled; only PASS or safe PARTIAL artifacts can enter the user output");
}

// Opens the project before reading its state, since the outcome owns both. The folder must hold a
// readable run state; otherwise the error passes to the caller.
PipelineOutcome LarkSpanPipeline::load_outcome(const fs::path& private_dir) {
  PipelineOutcome outcome;
  outcome.workspace = ProjectWorkspace::open(private_dir);
  try {
    RunState state = read_run_state(private_dir);
    outcome.summary = std::move(state.summary);
    outcome.results = std::move(state.results);
  } catch (...) {
    // Closes the vault explicitly before the error goes on, so the failed load does not keep it
    // open.
    outcome.workspace->vault().close();
    throw;
  }
  return outcome;
}

}  // namespace larkspan
