// The machinery every format adapter shares: the per-run context, the per-file session (output
// naming, issues and status, trace making, unit transformation with an in-unit residual loop,
// date trace binding, finishing) and one unit of a detection batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/base/progress.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/project/trace_kind.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/inventory_item.hpp"
#include "larkspan/records/issue_code.hpp"

namespace larkspan {

class EncryptedTraceVault;
class MappingJournal;
class Pseudonymizer;
class TraceFactory;
class WorkerGroup;
struct ValueForms;

// Every round replaces only original characters (generated tokens are masked and findings stop at
// them), so the loop ends; blanking a replaced word changes the model's context, and real dictated
// notes needed up to five rounds.
inline constexpr int MAX_RESIDUAL_REMEDIATION_ROUNDS = 8;

// One per run. Borrows the project's state, which must outlive the context.
struct AdapterContext {
  std::filesystem::path safe_stage_root;
  const TraceFactory& trace_factory;
  EncryptedTraceVault& vault;
  MappingJournal* mapping_journal;  // may be absent
  EntityDetector& detector;         // the run's type-filtered detector
  Pseudonymizer& pseudonymizer;
  ProgressCallback progress;        // replaced by the driver before each file
  EntityTypeSet selected_entity_types;
  // Helpers for a batch's keyed derivations (pseudonyms, hashes, trace tokens), which do not
  // depend on each other; absent, the calling thread derives them alone. What comes of a batch is
  // the same either way.
  WorkerGroup* workers = nullptr;

  // Forwards a clamped fraction when a callback is set.
  void notify(std::string_view message, double fraction = 0.0) const;
  bool is_selected(EntityType entity_type) const { return selected_entity_types.contains(entity_type); }
  bool selection_complete() const { return selected_entity_types.size() == ENTITY_TYPE_ENUMERATION.size(); }
};

// How a unit's text is written out: as it is, or behind its trace label (trace_label in
// records/token_shape.hpp, as text outputs write each line). The in-unit residual check reads the
// unit exactly as it will be written.
enum class UnitLayout { BARE, TRACE_LABELLED };

struct TransformRequest {
  std::string text;
  TraceKind trace_kind;      // TEXT, ROW, OCR, IMAGE or DICOM_INSTANCE
  std::string locator_type;  // a surface locator kind
  Json locator = Json::object();
  std::optional<std::string> header;
  std::optional<std::string> case_key;
  std::optional<std::string> trace_id;  // reused when present and non-empty; no trace is made
  AllowedEntityTypes entity_types;      // as transform's
  UnitLayout layout = UnitLayout::BARE;
  // When set, the unit's locator is this one with "column" set to `column`, built only when it is
  // needed (`locator` is then not read): the cells of a table row share their row's, and a
  // million rows would otherwise build ten million.
  const Json* row_locator = nullptr;
  std::int64_t column = 0;
};

struct TransformedUnit {
  std::string text;
  std::string trace_id;
  std::vector<Entity> entities;  // first-pass findings with their replacements, ascending
  // Findings the in-unit residual rounds replaced beyond the first pass; their offsets refer to
  // intermediate texts, so a caller that maps findings back onto a source (pixels) must cover
  // the whole unit when this is not zero.
  std::int64_t remediated = 0;
};

// One per source file, used by one thread. Catches nothing: detector, vault, journal and file
// system errors propagate to the adapter and the driver.
class ArtifactSession {
 public:
  ArtifactSession(AdapterContext& context, const InventoryItem& item);
  ArtifactSession(const ArtifactSession&) = delete;
  ArtifactSession& operator=(const ArtifactSession&) = delete;

  AdapterContext& context() { return context_; }
  const InventoryItem& item() const { return item_; }
  ArtifactResult& result() { return result_; }

  // safe_stage_root/data, created if missing.
  std::filesystem::path safe_data_root() const;
  // data/<category>/<category>_<file token><suffix>; the category folder is created.
  std::filesystem::path output_path(std::string_view suffix, const std::optional<std::string>& category = std::nullopt) const;
  // Relative to safe_stage_root, "/" separators.
  std::string relative_path(const std::filesystem::path& path) const;
  void add_output(const std::filesystem::path& path);
  // An issue of this file with the code's message, severity and status; raises the status to it.
  void add_issue(IssueCode code, std::optional<std::string> trace_id = std::nullopt, Json locator = Json::object(),
                 std::optional<std::string> technical_detail = std::nullopt);
  // Never lowers the status.
  void raise_status(SafetyStatus status);
  // A new trace, recorded in the vault.
  std::string make_trace(TraceKind trace_kind, std::string_view locator_type, const Json& locator,
                         const std::optional<std::string>& case_key = std::nullopt);
  // As make_trace for each locator, in order, with the trace tokens derived side by side when
  // the context has helpers.
  std::vector<std::string> make_traces(TraceKind trace_kind, std::string_view locator_type,
                                       const std::vector<Json>& locators,
                                       const std::vector<std::optional<std::string>>& case_keys);
  // Detects, replaces and residual-checks one unit (every unit, with findings or without).
  // TransformedUnit::text is the unit without any label. `entity_types`, when given, limits
  // detection and the in-unit residual checks to these types (still within the run's selection).
  TransformedUnit transform(std::string_view text, TraceKind trace_kind, std::string_view locator_type,
                            const Json& locator, const std::optional<std::string>& header = std::nullopt,
                            const std::optional<std::string>& case_key = std::nullopt,
                            const AllowedEntityTypes& entity_types = std::nullopt,
                            UnitLayout layout = UnitLayout::BARE);
  // As transform for each request, in order (traces are made in request order), except that the
  // first pass is batch detection (detect_many), one batch per type limit.
  std::vector<TransformedUnit> transform_many(const std::vector<TransformRequest>& requests);
  // As transform for each request, in order, with every request's first pass read whole as
  // transform reads it (detect_each): the model inferences of all of them may run side by side.
  std::vector<TransformedUnit> transform_each(const std::vector<TransformRequest>& requests);
  void record_approved_shifted_dates(const std::set<std::string>& dates);
  // Writes approved_shifted_dates and the "artifact_processed" audit event and hands the result
  // over (result() is left moved from); call once.
  ArtifactResult finish();

 private:
  enum class FirstPass { PIECES, WHOLE };
  std::vector<TransformedUnit> transform_batch(const std::vector<TransformRequest>& requests, FirstPass first_pass);
  TransformedUnit replace_unit(std::string_view text, std::string trace_id, std::vector<Entity> entities,
                               const Json& locator, const std::optional<std::string>& case_key,
                               const AllowedEntityTypes& entity_types, UnitLayout layout);
  // A unit between its first replacement and its first in-unit check.
  struct UnitInProgress {
    std::string text;      // replaced so far, without its label
    std::string label;     // written before the text, empty when bare
    std::string trace_id;
    std::string case_key;  // the effective one: the file's id when none was given
    std::vector<Entity> replaced;       // the first pass's findings
    std::vector<std::string> approved;  // shifted dates the checks must not report
  };
  // Residual findings of `label` + `body`, with offsets into `body`. A finding wholly inside the
  // label cannot be repaired in the body and is returned in `in_label`.
  struct Residual {
    std::vector<Entity> in_body;
    std::vector<Entity> in_label;
  };
  // replace_unit in two halves, so that a batch can check its units' first results in one call:
  // the first replacement, then counting, the repair rounds and the unit's issue.
  UnitInProgress begin_unit(std::string_view text, std::string trace_id, std::vector<Entity> entities,
                            const std::optional<std::string>& case_key, UnitLayout layout,
                            const std::vector<ValueForms>* forms);
  // The unit's locator is the request's (locator_of), or `locator` when there is no request.
  TransformedUnit finish_unit(UnitInProgress unit, Residual residual, const TransformRequest* request,
                              const Json* locator, const AllowedEntityTypes& entity_types);
  Residual residual_findings(const std::string& label, const std::string& body,
                             const std::vector<std::string>& approved, const AllowedEntityTypes& entity_types);
  // Findings on `label` + `body` divided between the two.
  static Residual split_residual(const std::string& label, const std::string& body, std::vector<Entity> findings);
  void bind_date_traces(const std::vector<Entity>& entities, const std::string& effective_case_key,
                        const std::string& trace_id);
  // With helpers: the pseudonyms, hashes and case forms the first replacements of a batch will
  // ask for and the pseudonymizer does not remember, derived side by side and handed to it, so
  // that the replacements (in order, on this thread) find them.
  // With helpers, for each request and each of its findings: the value forms the first
  // replacement will ask for, derived side by side (none for a date, which its case's forms
  // shift); the case forms the batch needs and the pseudonymizer does not remember are handed to
  // it. Without helpers, nothing.
  std::vector<std::vector<ValueForms>> derive_forms_ahead(const std::vector<TransformRequest>& requests,
                                                          const std::vector<std::vector<Entity>>& findings);
  // The request's locator, built from its row's when it has one.
  static Json locator_of(const TransformRequest& request);
  // Records a trace made for the locator in the vault and the result.
  std::string record_trace(std::string trace_id, std::string_view locator_type, const Json& locator,
                           const std::optional<std::string>& case_key);
  // The case id of `case_key`, as the pseudonymizer remembers it (valid until its next call): a
  // file's units mostly share a few.
  const std::string& case_id_of(std::string_view case_key);

  AdapterContext& context_;
  const InventoryItem& item_;
  ArtifactResult result_;
  std::int64_t unit_counter_ = 0;
  std::set<std::string> approved_shifted_dates_;  // sorted only when finishing
  // The source's resolved path for trace records, resolved on the first trace: resolving asks
  // the file system once per folder level, and a table makes a trace per row.
  std::optional<std::string> resolved_source_path_;
  // The names this file gave in the units transform_each has read so far.
  DocumentNames document_names_;
};

// Ranks PASS < PARTIAL < NEEDS_REVIEW < BLOCKED.
int status_rank(SafetyStatus status);

}  // namespace larkspan
