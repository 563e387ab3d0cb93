/*
 * Turns the text units of one source file into pseudonymized text and gathers the outcome in one
 * result. A unit is searched for entities, its findings are replaced under a trace id, and the new
 * text is read again as it will be written. What that second reading still finds is repaired in a
 * limited number of rounds, and what remains becomes an issue. Single units and batches share
 * begin_unit and finish_unit, with the check between them. Status, counts, traces and approved
 * dates build up in unit order until finish hands them over, so it comes last.
 */
#include "larkspan/adapters/artifact_session.hpp"

#include <algorithm>
#include <exception>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/base/worker_group.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// Adds key by key: a count of 2 merged onto a count of 1 gives 3, and keys found only in the
// target stay as they are.
void merge_into(Counts& target, const Counts& addition) {
  for (const auto& [key, value] : addition) target[key] += value;
}

// The shifted dates that were written into a text, in finding order. The residual checks take them
// as approved values, since a shifted date still looks like a date.
std::vector<std::string> date_replacements(const std::vector<Entity>& entities) {
  std::vector<std::string> dates;
  for (const Entity& entity : entities) {
    if (entity.entity_type == EntityType::DATE && entity.replacement && !entity.replacement->empty()) {
      dates.push_back(*entity.replacement);
    }
  }
  return dates;
}

// `more` (none overlapping `findings`) merged in, ordered by start.
void merge_findings(std::vector<Entity>& findings, const std::vector<Entity>& more) {
  // Leaves the findings untouched and saves the sort in the common case of nothing to add.
  if (more.empty()) return;
  for (const Entity& finding : more) findings.push_back(finding);
  // Stable, so findings with the same start keep the first pass's before the added ones.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Entity& a, const Entity& b) { return a.start < b.start; });
}

}  // namespace

void AdapterContext::notify(std::string_view message, double fraction) const {
  // Clamping here lets adapters pass a computed ratio without checking its range first.
  if (progress) progress(message, clamp_fraction(fraction));
}

int status_rank(SafetyStatus status) {
  switch (status) {
    case SafetyStatus::PASS: return 0;
    case SafetyStatus::PARTIAL: return 1;
    case SafetyStatus::NEEDS_REVIEW: return 2;
    case SafetyStatus::BLOCKED: return 3;
  }
  // A value outside the enumeration ranks with BLOCKED, so an unexpected status counts as the most
  // severe one.
  return 3;
}

// Context and item are kept by reference and must outlive the session. The status starts at PASS,
// from which raise_status can only move it up.
ArtifactSession::ArtifactSession(AdapterContext& context, const InventoryItem& item)
    : context_(context), item_(item), result_{item.source_file_id, item.source_path, item.kind, SafetyStatus::PASS} {}

fs::path ArtifactSession::safe_data_root() const {
  const fs::path root = context_.safe_stage_root / "data";
  fs::create_directories(root);
  return root;
}

// The sanitized name serves as both folder and file prefix: category "notes" with suffix ".txt"
// gives data/notes/notes_<token>.txt if sanitizing leaves the name alone. The same category and
// suffix give the same path again, so an adapter with several outputs in one category needs a
// different suffix for each.
fs::path ArtifactSession::output_path(std::string_view suffix, const std::optional<std::string>& category) const {
  const std::string name = sanitize_component(category ? *category : std::string(to_string(item_.kind)), "data", 24);
  const fs::path folder = safe_data_root() / name;
  fs::create_directories(folder);
  return folder / (name + "_" + file_token(item_.source_file_id) + std::string(suffix));
}

std::string ArtifactSession::relative_path(const fs::path& path) const {
  // Purely lexical: no file is touched and no link resolved, so the path must be spelled from the
  // same root. With root /s/run, /s/run/data/x/a.txt becomes data/x/a.txt; a path outside the root
  // would come out with leading ".." parts.
  return path.lexically_relative(context_.safe_stage_root).generic_string();
}

// Both lists grow together, so the same index means the same file in each.
void ArtifactSession::add_output(const fs::path& path) {
  result_.staged_paths.push_back(path);
  result_.safe_relative_paths.push_back(relative_path(path));
}

void ArtifactSession::add_issue(IssueCode code, std::optional<std::string> trace_id, Json locator,
                                std::optional<std::string> technical_detail) {
  result_.issues.push_back(Issue::from_code(code, item_.source_file_id, std::move(trace_id), std::move(locator),
                                            std::move(technical_detail)));
  // Read back from the stored issue, because from_code derives the status from the code.
  raise_status(result_.issues.back().status);
}

void ArtifactSession::raise_status(SafetyStatus status) {
  if (status_rank(status) > status_rank(result_.status)) result_.status = status;
}

std::string ArtifactSession::make_trace(TraceKind trace_kind, std::string_view locator_type, const Json& locator,
                                        const std::optional<std::string>& case_key) {
  // Raised before use, so the file's first unit has index 1.
  ++unit_counter_;
  Json indexed = locator;
  // The index goes only into the copy the token is derived from, so two units with equal locators
  // still differ there. The vault gets the locator without it.
  indexed["unit_index"] = unit_counter_;
  return record_trace(context_.trace_factory.trace_id(trace_kind, item_.source_file_id, indexed), locator_type, locator,
                      case_key);
}

// Expects one case key per locator, at the same position; both ways through the method index the
// two lists together.
std::vector<std::string> ArtifactSession::make_traces(TraceKind trace_kind, std::string_view locator_type,
                                                      const std::vector<Json>& locators,
                                                      const std::vector<std::optional<std::string>>& case_keys) {
  std::vector<std::string> trace_ids(locators.size());
  if (context_.workers == nullptr || context_.workers->helpers() == 0) {
    for (std::size_t i = 0; i < locators.size(); ++i) {
      trace_ids[i] = make_trace(trace_kind, locator_type, locators[i], case_keys[i]);
    }
    return trace_ids;
  }
  // The tokens side by side, each from its unit index; the records in order.
  std::vector<std::exception_ptr> failures(locators.size());
  // Fixed before the helpers start, so each token depends on its position and not on which helper
  // runs first. With the counter at 4 and three locators, the indexes are 5, 6 and 7, as
  // successive make_trace calls would give.
  const std::int64_t first_index = unit_counter_ + 1;
  context_.workers->run(locators.size(), [&](std::size_t i) {
    try {
      Json indexed = locators[i];
      indexed["unit_index"] = first_index + static_cast<std::int64_t>(i);
      trace_ids[i] = context_.trace_factory.trace_id(trace_kind, item_.source_file_id, indexed);
    } catch (...) {
      // Kept in the locator's own slot, so that no exception leaves the helper's task and the loop
      // below can raise the first one in locator order.
      failures[i] = std::current_exception();
    }
  });
  // Recording stays on the calling thread. When a derivation failed, the traces before it are
  // already in the vault and the result by the time its exception is raised, and those after it
  // are not recorded.
  for (std::size_t i = 0; i < locators.size(); ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
    ++unit_counter_;
    trace_ids[i] = record_trace(std::move(trace_ids[i]), locator_type, locators[i], case_keys[i]);
  }
  return trace_ids;
}

std::string ArtifactSession::record_trace(std::string trace_id, std::string_view locator_type, const Json& locator,
                                          const std::optional<std::string>& case_key) {
  std::optional<std::string> case_id;
  // A key of nothing but whitespace counts as no case, while any other key is passed on untrimmed.
  if (case_key && !trim_whitespace(*case_key).empty()) case_id = case_id_of(*case_key);
  if (!resolved_source_path_) {
    // weakly_canonical accepts a path whose last parts do not exist. For other errors the absolute
    // path is recorded unresolved, so a trace does not fail over this step.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(item_.source_path), error);
    if (error) resolved = fs::absolute(item_.source_path);
    resolved_source_path_ = resolved.string();
  }
  context_.vault.record_trace(SourceRef{trace_id, item_.source_file_id, *resolved_source_path_,
                                        std::string(locator_type), locator, item_.source_hash, case_id});
  // Listed after the vault took the record: if that call throws, the result does not name a trace
  // the vault failed to store.
  result_.trace_ids.push_back(trace_id);
  return trace_id;
}

std::vector<std::vector<ValueForms>> ArtifactSession::derive_forms_ahead(
    const std::vector<TransformRequest>& requests, const std::vector<std::vector<Entity>>& findings) {
  std::vector<std::vector<ValueForms>> forms;
  // The empty outer list tells transform_batch that nothing was derived; it then passes no forms
  // to the replacements.
  if (context_.workers == nullptr || context_.workers->helpers() == 0) return forms;
  forms.resize(requests.size());
  std::vector<std::optional<CaseForms>> cases(requests.size());
  // Must follow the same rule as begin_unit, or a case would be remembered under a key the
  // replacement does not ask for. The views point into the requests and the item, which both
  // outlive this call.
  const auto effective_case_key = [&](std::size_t i) {
    const std::optional<std::string>& case_key = requests[i].case_key;
    return case_key && !case_key->empty() ? std::string_view(*case_key) : std::string_view(item_.source_file_id);
  };
  // Requests go out in runs, so that handing them out costs little beside the hashing.
  constexpr std::size_t RUN = 64;
  const Pseudonymizer& pseudonymizer = context_.pseudonymizer;
  // Rounded up so the last, shorter run is not lost: 130 requests make (130 + 63) / 64 = 3 runs,
  // of 64, 64 and 2. Each run writes only the slots of its own requests, so the helpers need no
  // lock.
  context_.workers->run((requests.size() + RUN - 1) / RUN, [&](std::size_t run) {
    for (std::size_t i = run * RUN; i < std::min(requests.size(), (run + 1) * RUN); ++i) {
      bool dated = false;
      // One slot per finding, at the finding's index. Dates and failed derivations leave theirs as
      // default-constructed, which keeps the positions aligned.
      forms[i].resize(findings[i].size());
      for (std::size_t k = 0; k < findings[i].size(); ++k) {
        const Entity& entity = findings[i][k];
        // A date is shifted by its case's forms; only one that cannot be shifted needs its own,
        // derived when asked.
        if (entity.entity_type == EntityType::DATE) {
          dated = true;
          continue;
        }
        // A derivation that fails (malformed text) is left to the replacement, which reports it.
        try {
          forms[i][k] = value_forms(context_.trace_factory, entity.entity_type, entity.text);
        } catch (...) {
        }
      }
      // The pseudonymizer is only read while the helpers run.
      if (dated && !pseudonymizer.knows_case(effective_case_key(i))) {
        // Requests of one new case may each derive its forms, since nothing is remembered until
        // the run is over. A failure leaves the slot empty, and the loop below skips it.
        try {
          cases[i] = case_forms(context_.trace_factory, effective_case_key(i));
        } catch (...) {
        }
      }
    }
  });
  // The helpers are done, so the pseudonymizer can be changed again, on the calling thread and in
  // request order.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (cases[i]) context_.pseudonymizer.remember_case(effective_case_key(i), std::move(*cases[i]));
  }
  return forms;
}

const std::string& ArtifactSession::case_id_of(std::string_view case_key) {
  return context_.pseudonymizer.case_id(case_key);
}

TransformedUnit ArtifactSession::transform(std::string_view text, TraceKind trace_kind, std::string_view locator_type,
                                           const Json& locator, const std::optional<std::string>& header,
                                           const std::optional<std::string>& case_key,
                                           const AllowedEntityTypes& entity_types, UnitLayout layout) {
  // Made before detection, so a unit whose detection throws has already left its trace in the
  // vault.
  std::string trace_id = make_trace(trace_kind, locator_type, locator, case_key);
  std::vector<Entity> entities = context_.detector.detect(text, header, entity_types);
  return replace_unit(text, std::move(trace_id), std::move(entities), locator, case_key, entity_types, layout);
}

std::vector<TransformedUnit> ArtifactSession::transform_many(const std::vector<TransformRequest>& requests) {
  // This first pass neither reads nor extends document_names_; only the whole reading does.
  return transform_batch(requests, FirstPass::PIECES);
}

std::vector<TransformedUnit> ArtifactSession::transform_each(const std::vector<TransformRequest>& requests) {
  return transform_batch(requests, FirstPass::WHOLE);
}

// Works in stages over the whole batch: detect by group, derive forms, replace in request order,
// check by group, finish in request order. Detection and checks gain from being batched, while
// traces, pseudonyms and counts need the order. An exception in a later stage loses the returned
// units, but traces already recorded stay.
std::vector<TransformedUnit> ArtifactSession::transform_batch(const std::vector<TransformRequest>& requests,
                                                              FirstPass first_pass) {
  std::vector<TransformedUnit> units;
  if (requests.empty()) return units;
  // Requests limited to the same types form one group, in order of first appearance.
  std::vector<std::vector<std::size_t>> groups;
  // The detector takes one type limit per call. Requests limited to A, B, A become the groups {0,
  // 2} and {1}. Comparing with a group's first member is enough, as all its members have equal
  // limits.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto same = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::size_t>& group) {
      return requests[group.front()].entity_types == requests[i].entity_types;
    });
    if (same == groups.end()) {
      groups.push_back({i});
    } else {
      same->push_back(i);
    }
  }
  std::vector<std::vector<Entity>> findings(requests.size());
  for (const std::vector<std::size_t>& group : groups) {
    HeaderList headers;
    headers.reserve(group.size());
    for (const std::size_t i : group) headers.push_back(requests[i].header);
    // Views into the requests' own strings, which stay unchanged for the whole call.
    std::vector<std::string_view> texts;
    texts.reserve(group.size());
    for (const std::size_t i : group) texts.push_back(requests[i].text);
    const AllowedEntityTypes& entity_types = requests[group.front()].entity_types;
    std::vector<std::vector<Entity>> found =
        first_pass == FirstPass::WHOLE
            ? context_.detector.detect_each(texts, &headers, entity_types)
            : context_.detector.detect_many(std::vector<std::string>(texts.begin(), texts.end()), &headers, 0.0,
                                            entity_types);
    if (first_pass == FirstPass::WHOLE) {
      // A document's lines in order: names one line gives away are found where they recur.
      const std::vector<std::vector<Entity>> more =
          context_.detector.detect_in_document(texts, found, document_names_, entity_types);
      for (std::size_t k = 0; k < group.size(); ++k) merge_findings(found[k], more[k]);
    }
    // Back from group order to request order: in the group {0, 2}, found[1] belongs to request 2.
    for (std::size_t k = 0; k < group.size(); ++k) findings[group[k]] = std::move(found[k]);
  }
  // Has to come before the loop below, which moves the findings out.
  const std::vector<std::vector<ValueForms>> forms = derive_forms_ahead(requests, findings);
  std::vector<UnitInProgress> started;
  started.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const TransformRequest& request = requests[i];
    // A trace id that came with the request is used as it is: it neither advances the unit counter
    // nor is recorded again.
    std::string trace_id =
        request.trace_id && !request.trace_id->empty()
            ? *request.trace_id
            : make_trace(request.trace_kind, request.locator_type, locator_of(request), request.case_key);
    started.push_back(begin_unit(request.text, std::move(trace_id), std::move(findings[i]), request.case_key,
                                 request.layout, forms.empty() ? nullptr : &forms[i]));
  }
  // The first in-unit checks of a group in one call. Each reads its unit alone and whole, as
  // transform's does: batch detection reads a text in pieces split at commas and line breaks,
  // which misses names that need their sentence.
  std::vector<Residual> residuals(requests.size());
  // Most units approve no shifted date: they share one matcher.
  const ProtectedValueMatcher none_approved = context_.detector.prepare_approved_values({});
  for (const std::vector<std::size_t>& group : groups) {
    std::vector<std::string> written;
    std::vector<std::string_view> texts;
    std::vector<ProtectedValueMatcher> approved;
    std::vector<const ProtectedValueMatcher*> approved_of;
    // The reserve is needed for correctness, not just speed: texts holds views into these strings,
    // and a reallocation would move short strings and leave their views dangling. The group's size
    // is the most that can be added.
    written.reserve(group.size());
    texts.reserve(group.size());
    approved_of.reserve(group.size());
    for (const std::size_t i : group) {
      // A bare unit is checked as it is; only a labelled one needs its label put before it.
      if (started[i].label.empty()) {
        texts.push_back(started[i].text);
      } else {
        texts.push_back(written.emplace_back(started[i].label + started[i].text));
      }
      if (!started[i].approved.empty()) {
        approved.push_back(context_.detector.prepare_approved_values(started[i].approved));
      }
    }
    // Pointers into approved are taken only now that it has stopped growing, since each push_back
    // above could have moved its elements. The counter advances only for units with dates: for
    // units with none, some and some, the pointers go to none_approved, approved[0] and
    // approved[1].
    std::size_t next_approved = 0;
    for (const std::size_t i : group) {
      approved_of.push_back(started[i].approved.empty() ? &none_approved : &approved[next_approved++]);
    }
    std::vector<std::vector<Entity>> found =
        context_.detector.residual_detect_each(texts, approved_of, requests[group.front()].entity_types);
    for (std::size_t k = 0; k < group.size(); ++k) {
      residuals[group[k]] = split_residual(started[group[k]].label, started[group[k]].text, std::move(found[k]));
    }
  }
  units.reserve(requests.size());
  // Repair rounds run here one unit at a time, so issues and counts come in request order. The
  // request is passed instead of a locator, which is then built only for a unit that ends with an
  // issue.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    units.push_back(
        finish_unit(std::move(started[i]), std::move(residuals[i]), &requests[i], nullptr, requests[i].entity_types));
  }
  return units;
}

void ArtifactSession::bind_date_traces(const std::vector<Entity>& entities, const std::string& effective_case_key,
                                       const std::string& trace_id) {
  if (context_.mapping_journal == nullptr) return;
  const bool has_date = std::any_of(entities.begin(), entities.end(),
                                    [](const Entity& entity) { return entity.entity_type == EntityType::DATE; });
  // Spares units without a date the case id lookup.
  if (!has_date) return;
  // The reference holds only until the pseudonymizer's next call; the loop below makes none.
  const std::string& case_id = case_id_of(effective_case_key);
  for (const Entity& entity : entities) {
    if (entity.entity_type == EntityType::DATE && entity.replacement && !entity.replacement->empty()) {
      context_.mapping_journal->bind_mapping_trace(entity.entity_type, entity.text, *entity.replacement, case_id,
                                                   trace_id);
    }
  }
}

ArtifactSession::Residual ArtifactSession::residual_findings(const std::string& label, const std::string& body,
                                                             const std::vector<std::string>& approved,
                                                             const AllowedEntityTypes& entity_types) {
  // The offsets found refer to label and body joined, which split_residual turns into offsets into
  // the body.
  return split_residual(label, body, context_.detector.residual_detect(label + body, approved, entity_types));
}

// With a label of 10 characters, a finding at 4 to 9 goes to in_label, one at 12 to 17 becomes 2
// to 7 in the body, and one at 8 to 14 is cut to the body's first four characters, 0 to 4.
ArtifactSession::Residual ArtifactSession::split_residual(const std::string& label, const std::string& body,
                                                          std::vector<Entity> findings) {
  Residual residual;
  if (label.empty()) {
    residual.in_body = std::move(findings);
    return residual;
  }
  // The label is generated ASCII: its length in code points is its length in bytes.
  const auto shift = static_cast<std::int64_t>(label.size());
  // Offsets count code points, so cutting needs the body in UTF-32. It is converted at the first
  // finding that crosses the border and kept for later ones.
  std::u32string characters;
  for (Entity& finding : findings) {
    // The end is exclusive, so a finding that ends exactly where the body starts lies wholly in
    // the label.
    if (finding.end <= shift) {
      residual.in_label.push_back(std::move(finding));
      continue;
    }
    if (finding.start < shift) {
      // The label's part is a generated token; only the body's part can hold an original.
      if (characters.empty()) characters = to_utf32(body);
      // Moved to the border, so that the subtraction below turns it into 0. The text is cut again
      // to match, because the next replacement works from the finding's text as well as its
      // offsets.
      finding.start = shift;
      finding.text = to_utf8(std::u32string_view(characters).substr(0, static_cast<std::size_t>(finding.end - shift)));
    }
    finding.start -= shift;
    finding.end -= shift;
    residual.in_body.push_back(std::move(finding));
  }
  return residual;
}

TransformedUnit ArtifactSession::replace_unit(std::string_view text, std::string trace_id, std::vector<Entity> entities,
                                              const Json& locator, const std::optional<std::string>& case_key,
                                              const AllowedEntityTypes& entity_types, UnitLayout layout) {
  // No forms are passed: a single unit has no batch to derive them ahead for.
  UnitInProgress unit = begin_unit(text, std::move(trace_id), std::move(entities), case_key, layout, nullptr);
  Residual residual = residual_findings(unit.label, unit.text, unit.approved, entity_types);
  return finish_unit(std::move(unit), std::move(residual), nullptr, &locator, entity_types);
}

ArtifactSession::UnitInProgress ArtifactSession::begin_unit(std::string_view text, std::string trace_id,
                                                            std::vector<Entity> entities,
                                                            const std::optional<std::string>& case_key,
                                                            UnitLayout layout, const std::vector<ValueForms>* forms) {
  UnitInProgress unit;
  // Units without a case key share the file's id as their case, so one file's dates are treated as
  // belonging together.
  unit.case_key = case_key && !case_key->empty() ? *case_key : item_.source_file_id;
  auto [transformed, replaced] = context_.pseudonymizer.transform_text(text, std::move(entities), unit.case_key, forms);
  bind_date_traces(replaced, unit.case_key, trace_id);
  // Holds for this unit's checks alone: a date approved here is not approved in another unit. The
  // set filled next covers the whole file and goes into the result.
  unit.approved = date_replacements(replaced);
  approved_shifted_dates_.insert(unit.approved.begin(), unit.approved.end());
  // Every unit is checked as it will be written, found something or not: its first check must
  // not be the independent scan's, which withholds the whole file.
  unit.label = layout == UnitLayout::TRACE_LABELLED ? trace_label(trace_id) : std::string();
  unit.text = std::move(transformed);
  unit.trace_id = std::move(trace_id);
  unit.replaced = std::move(replaced);
  return unit;
}

Json ArtifactSession::locator_of(const TransformRequest& request) {
  if (request.row_locator == nullptr) return request.locator;
  // A copy, since the row's locator is shared by its other cells; a "column" already in it is
  // replaced.
  Json locator = *request.row_locator;
  locator["column"] = request.column;
  return locator;
}

TransformedUnit ArtifactSession::finish_unit(UnitInProgress unit, Residual residual, const TransformRequest* request,
                                             const Json* locator, const AllowedEntityTypes& entity_types) {
  // Counted here, unit after unit, so that the counts grow as they would with one unit at a time.
  // Copied only when they differ (compared, since adapters count some findings themselves): a
  // table has millions of units, and a copy allocates.
  if (!unit.replaced.empty()) merge_into(result_.entity_counts, context_.detector.counts(unit.replaced));
  if (result_.before_counts != result_.entity_counts) result_.before_counts = result_.entity_counts;
  int rounds = 0;
  std::int64_t remediated = 0;
  // Ends when the body has no findings left, when the label has one, which no replacement in the
  // body can remove, or after the last allowed round.
  while (!residual.in_body.empty() && residual.in_label.empty() && rounds < MAX_RESIDUAL_REMEDIATION_ROUNDS) {
    // Offsets in in_body refer to the current unit.text, so each round must replace in exactly the
    // text that was checked. The moved-out list is not read again before the new check below
    // assigns residual.
    auto [repaired, repaired_entities] =
        context_.pseudonymizer.transform_text(unit.text, std::move(residual.in_body), unit.case_key);
    unit.text = std::move(repaired);
    bind_date_traces(repaired_entities, unit.case_key, unit.trace_id);
    ++rounds;
    remediated += static_cast<std::int64_t>(repaired_entities.size());
    merge_into(result_.entity_counts, context_.detector.counts(repaired_entities));
    // Dates shifted in this round must be approved before the next check, or it would report the
    // loop's own replacements.
    for (std::string& date : date_replacements(repaired_entities)) {
      approved_shifted_dates_.insert(date);
      unit.approved.push_back(std::move(date));
    }
    residual = residual_findings(unit.label, unit.text, unit.approved, entity_types);
  }
  if (remediated > 0) {
    Json& metadata = result_.metadata;
    // The count adds up over the file's units, while the rounds keep the highest: one unit with 2
    // replacements in 1 round and another with 3 in 2 rounds give 5 and 2.
    metadata["residual_remediation_count"] = metadata.value("residual_remediation_count", std::int64_t{0}) + remediated;
    metadata["residual_remediation_rounds_max"] = std::max(metadata.value("residual_remediation_rounds_max", 0), rounds);
  }
  // One issue for the unit, however many findings are left; their number goes into after_counts.
  // Without a request, the caller must have passed a locator, which is read here.
  if (!residual.in_body.empty() || !residual.in_label.empty()) {
    merge_into(result_.after_counts, context_.detector.counts(residual.in_body));
    merge_into(result_.after_counts, context_.detector.counts(residual.in_label));
    add_issue(IssueCode::RESIDUAL_ENTITY_IN_UNIT, unit.trace_id, request != nullptr ? locator_of(*request) : *locator);
  }
  // The entities are the first pass's alone; what the rounds replaced shows only in the remediated
  // count.
  return {std::move(unit.text), std::move(unit.trace_id), std::move(unit.replaced), remediated};
}

// Adds to the same set the units fill, so a date that is given twice is kept once.
void ArtifactSession::record_approved_shifted_dates(const std::set<std::string>& dates) {
  for (const std::string& date : dates) {
    if (!date.empty()) approved_shifted_dates_.insert(date);
  }
}

ArtifactResult ArtifactSession::finish() {
  // A write behind that failed fails this file, not a later one.
  if (context_.mapping_journal != nullptr) context_.mapping_journal->flush();
  // Taken from a set, so the list is sorted and free of duplicates, whatever order the units came
  // in.
  result_.approved_shifted_dates.assign(approved_shifted_dates_.begin(), approved_shifted_dates_.end());
  Json entity_counts = Json::object();
  for (const auto& [key, value] : result_.entity_counts) entity_counts[key] = value;
  Json payload = Json::object();
  payload["source_file_id"] = result_.source_file_id;
  payload["kind"] = std::string(to_string(result_.kind));
  payload["status"] = std::string(to_string(result_.status));
  payload["output_count"] = result_.staged_paths.size();
  payload["trace_count"] = result_.trace_ids.size();
  payload["entity_counts"] = entity_counts;
  // The event carries the file's id, kind, status and numbers, but no paths or trace ids. It is
  // written before the result is handed over, so if the audit throws, the caller gets no result.
  context_.vault.audit("artifact_processed", payload);
  // Moved out, not copied: a large file's result holds a trace identifier per unit.
  return std::move(result_);
}

}  // namespace larkspan
