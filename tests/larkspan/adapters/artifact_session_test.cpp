/*
 * Drives an adapter session end to end against a throwaway project and checks what comes out:
 * replaced text, trace ids that resolve in the project's vault, counts, issues, status and output
 * paths. A test builds a detector that finds given strings, wraps it in a context, opens a session
 * for one source item and feeds it text units singly or in batches. The session adds to one result
 * across calls, so later checks depend on the units fed before them. The detector records its
 * calls and the texts it checked, which lets tests verify how often and on what it ran. The last
 * test runs the adapter for unsupported files instead.
 */
#include "larkspan/adapters/artifact_session.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/format_adapter.hpp"
#include "larkspan/detect/detector_fixtures.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

using testing::LiteralDetector;
using testing::TestProject;
namespace fs = std::filesystem;

// The token in the output names is the tail of the item's file id, LK-F-ABCDEFGHIJKL, so nothing
// of the source's own name, note.txt, reaches the path.
TEST(ArtifactSession, NamesOutputsAfterTheFileToken) {
  TestProject project;
  LiteralDetector detector({});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const fs::path text = session.output_path(".txt", "text");
  EXPECT_EQ(session.relative_path(text), "data/text/text_ABCDEFGHIJKL.txt");
  // Asking for a path already creates its folder, so an adapter can open the file straight away.
  // add_output is a separate step that puts the path into the result.
  EXPECT_TRUE(fs::is_directory(text.parent_path()));
  session.add_output(text);
  EXPECT_EQ(session.result().safe_relative_paths, std::vector<std::string>{"data/text/text_ABCDEFGHIJKL.txt"});

  // The requested name is made fit for a path and cut to 24 characters: "a/b:c" becomes "a_b_c"
  // (5), which leaves room for 19 of the 40 z's. The same cut name serves as folder and as file
  // prefix, so a slash in it can't add a folder level.
  EXPECT_EQ(session.relative_path(session.output_path(".csv", "a/b:c" + std::string(40, 'z'))),
            "data/a_b_c" + std::string(19, 'z') + "/a_b_c" + std::string(19, 'z') + "_ABCDEFGHIJKL.csv");
  // A name of dots alone would point at a parent folder or leave an empty prefix; it falls back to
  // "data".
  EXPECT_EQ(session.relative_path(session.output_path(".bin", "...")), "data/data/data_ABCDEFGHIJKL.bin");
  EXPECT_EQ(session.relative_path(session.output_path(".txt")), "data/text/text_ABCDEFGHIJKL.txt");
}

TEST(ArtifactSession, StatusOnlyRises) {
  TestProject project;
  LiteralDetector detector({});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  // The worst status comes first on purpose: the PASS and PARTIAL that follow must both fail to
  // lower it, whether they arrive by raise_status or through an issue.
  session.add_issue(IssueCode::TEXT_DECODE_FAILED);  // BLOCKED
  session.raise_status(SafetyStatus::PASS);
  session.add_issue(IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT);  // PARTIAL
  EXPECT_EQ(session.result().status, SafetyStatus::BLOCKED);
  EXPECT_EQ(session.result().issues[0].source_file_id, "LK-F-ABCDEFGHIJKL");
  // No locator was passed with the issue, yet it holds a JSON object and not null, so readers can
  // look up keys without a null check.
  EXPECT_TRUE(session.result().issues[0].locator.is_object());
}

TEST(ArtifactSession, CleanUnitIsUnchangedButTracedAndResolvable) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  // The detector knows 张三 but the text lacks it, so this takes the path with no findings. The unit
  // still needs a trace, because a reader of the output may want to go back to the source line of
  // any unit, changed or not.
  const TransformedUnit unit = session.transform("nothing here", TraceKind::TEXT, "line", Json{{"line", 1}});
  EXPECT_EQ(unit.text, "nothing here");
  EXPECT_TRUE(unit.entities.empty());
  const std::optional<SourceRef> reference = project.vault.resolve_trace(unit.trace_id);
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->locator_type, "line");
  EXPECT_EQ(reference->locator, Json({{"line", 1}}));  // without unit_index
  EXPECT_EQ(reference->source_path, fs::weakly_canonical(item.source_path).string());
  // No case key was passed to transform, so the trace has no case. The batch test below passes one
  // and gets a case id.
  EXPECT_FALSE(reference->case_id);
}

TEST(ArtifactSession, ReplacesFindingsAndCountsThem) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}, {"13800138000", EntityType::PHONE}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const TransformedUnit unit =
      session.transform("患者张三，电话13800138000，张三", TraceKind::TEXT, "line", Json{{"line", 1}});
  EXPECT_EQ(unit.text.find("张三"), std::string::npos);
  EXPECT_EQ(unit.text.find("13800138000"), std::string::npos);
  // The expected pseudonym is computed from the project's own factory and not written out, so the
  // test holds whatever key the project uses.
  EXPECT_NE(unit.text.find(project.trace_factory.pseudonym(EntityType::PERSON, "张三")), std::string::npos);
  ASSERT_EQ(unit.entities.size(), 3u);
  EXPECT_LT(unit.entities[0].start, unit.entities[1].start);
  // Counts go by occurrence, not by distinct value: 张三 stands twice in the text and gives 2, the
  // phone number once and gives 1, which matches the three entities above.
  EXPECT_EQ(session.result().entity_counts.at("PERSON"), 2);
  EXPECT_EQ(session.result().entity_counts.at("PHONE"), 1);
  EXPECT_EQ(session.result().before_counts, session.result().entity_counts);
  // after_counts is filled by residual findings that remain, as the persistent residual test
  // shows. It stays empty here because the replaced text passed its check.
  EXPECT_TRUE(session.result().after_counts.empty());
}

TEST(ArtifactSession, SuppliedTraceIdsAreReusedAndOrderDeterminesNewOnes) {
  TestProject project;
  LiteralDetector detector({});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("t.csv", "x", FileKind::TABLE);
  // Only the text and the trace id vary. All requests share one locator, header and case key, so
  // the ids of "a" and "c" can't be told apart by their place in the table.
  const auto request = [](std::string text, std::optional<std::string> trace_id) {
    return TransformRequest{std::move(text), TraceKind::ROW, "table_row",
                            Json{{"sheet", "Delimited"}, {"row", 2}}, "Name", "case", std::move(trace_id), std::nullopt};
  };
  ArtifactSession first(context, item);
  // Three ways to give a trace id: none, a supplied one, and an empty string. The empty string
  // counts as none, so "a" and "c" get new traces and "b" keeps its own.
  const std::vector<TransformedUnit> units =
      first.transform_many({request("a", std::nullopt), request("b", "LK-R-SUPPLIEDTRACE"), request("c", "")});
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1].trace_id, "LK-R-SUPPLIEDTRACE");
  EXPECT_EQ(first.result().trace_ids.size(), 2u);  // the supplied one made no trace
  // A supplied id is passed through without being written to the vault. Whoever supplies it must
  // have recorded the trace already if it is to resolve.
  EXPECT_FALSE(project.vault.resolve_trace("LK-R-SUPPLIEDTRACE"));
  EXPECT_EQ(detector.detect_many_calls, 1);
  EXPECT_TRUE(project.vault.resolve_trace(units[0].trace_id)->case_id);

  // Leaving out "b" doesn't shift the id of "c": a unit with a supplied id takes no place in the
  // order. Here "a" is first and "c" second, just as among the new traces of the first session.
  ArtifactSession again(context, item);
  const auto repeated = again.transform_many({request("a", std::nullopt), request("c", "")});
  EXPECT_EQ(repeated[0].trace_id, units[0].trace_id);
  EXPECT_EQ(repeated[1].trace_id, units[2].trace_id);

  // Now "c" comes first and "a" second, and "a" no longer gets its earlier id. To get the same ids
  // on a rerun, an adapter must feed the same units in the same order.
  ArtifactSession reordered(context, item);
  reordered.transform("c", TraceKind::ROW, "table_row", Json{{"sheet", "Delimited"}, {"row", 3}});
  const TransformedUnit shifted =
      reordered.transform("a", TraceKind::ROW, "table_row", Json{{"sheet", "Delimited"}, {"row", 2}});
  EXPECT_NE(shifted.trace_id, units[0].trace_id);
  EXPECT_TRUE(first.transform_many({}).empty());
}

TEST(ArtifactSession, ShiftedDatesAreApprovedAndListedSortedOnce) {
  TestProject project;
  LiteralDetector detector({{"2024-01-05", EntityType::DATE}, {"2023-12-31", EntityType::DATE}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  // Shifted dates look like dates again; the residual check must not flag them.
  const TransformedUnit unit =
      session.transform("2024-01-05 and 2023-12-31", TraceKind::TEXT, "line", Json{{"line", 1}});
  // The date from the first unit comes again in a second one. Three findings over two units must
  // still give two approved dates.
  session.transform("again 2024-01-05", TraceKind::TEXT, "line", Json{{"line", 2}});
  EXPECT_TRUE(session.result().issues.empty());
  const ArtifactResult result = session.finish();
  const std::vector<std::string> approved = result.approved_shifted_dates;
  ASSERT_EQ(approved.size(), 2u);
  // The strict comparison checks two things at once: the list is in ascending order and holds no
  // value twice.
  EXPECT_LT(approved[0], approved[1]);
  for (const Entity& entity : unit.entities) {
    ASSERT_TRUE(entity.replacement);
    EXPECT_NE(std::find(approved.begin(), approved.end(), *entity.replacement), approved.end());
  }
  EXPECT_EQ(unit.text.find("2024-01-05"), std::string::npos);
}

TEST(ArtifactSession, PersistentResidualBlocksAfterTheLastRound) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  // With this flag the detector reports something in the text at every residual check, however
  // often it was repaired, so the loop can end only by reaching its limit.
  detector.always_residual = true;
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const TransformedUnit unit = session.transform("患者张三", TraceKind::TEXT, "line", Json{{"line", 7}});
  const ArtifactResult& result = session.result();
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].code, IssueCode::RESIDUAL_ENTITY_IN_UNIT);
  EXPECT_EQ(result.issues[0].trace_id, unit.trace_id);
  EXPECT_EQ(result.issues[0].locator, Json({{"line", 7}}));
  EXPECT_EQ(result.status, SafetyStatus::BLOCKED);
  // The last check still found one item after the final repair. That leftover is what after_counts
  // reports and what blocks the file.
  EXPECT_EQ(result.after_counts.at("UNKNOWN_SENSITIVE"), 1);
  EXPECT_EQ(result.metadata["residual_remediation_rounds_max"], MAX_RESIDUAL_REMEDIATION_ROUNDS);
  // Each round repaired one finding, so the total number of repairs equals the number of rounds.
  EXPECT_EQ(result.metadata["residual_remediation_count"], MAX_RESIDUAL_REMEDIATION_ROUNDS);
}

// The residual check reads each unit as it is written, label included, whether or not the first
// pass found anything; what it finds is repaired in the unit and the label stays as generated.
TEST(ArtifactSession, ChecksEveryUnitAsWritten) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const TransformedUnit clean = session.transform("clean line", TraceKind::TEXT, "line", Json{{"line", 1}},
                                                  std::nullopt, std::nullopt, std::nullopt,
                                                  UnitLayout::TRACE_LABELLED);
  const TransformedUnit bare = session.transform("clean too", TraceKind::TEXT, "line", Json{{"line", 2}});
  ASSERT_EQ(detector.residual_texts.size(), 2u);
  // The label is put in front for the check only; the unit's text is returned without it, so the
  // caller has to write the label itself.
  EXPECT_EQ(detector.residual_texts[0], trace_label(clean.trace_id) + "clean line");
  EXPECT_EQ(detector.residual_texts[1], "clean too");
  EXPECT_EQ(bare.text, "clean too");
  EXPECT_EQ(clean.remediated, 0);

  // Found only in the written form, reaching into the (masked) label: the unit's part is replaced,
  // in one round.
  LiteralDetector late({{" 张三", EntityType::PERSON}});
  AdapterContext late_context = project.context(late);
  ArtifactSession late_session(late_context, item);
  const TransformedUnit repaired = late_session.transform("张三来诊", TraceKind::TEXT, "line", Json{{"line", 3}},
                                                          std::nullopt, std::nullopt, std::nullopt,
                                                          UnitLayout::TRACE_LABELLED);
  EXPECT_TRUE(late_session.result().issues.empty());
  EXPECT_EQ(repaired.text, project.trace_factory.pseudonym(EntityType::PERSON, "张三") + "来诊");
  EXPECT_EQ(late_session.result().metadata["residual_remediation_rounds_max"], 1);
  // entities lists first-pass findings only. A repair shows in remediated, so a caller that needs
  // to know whether the text changed must look at both.
  EXPECT_TRUE(repaired.entities.empty());
  EXPECT_EQ(repaired.remediated, 1);  // the image sanitizer paints such a block whole
  // After a repair the unit is checked again in its new form, under the same label, so the last
  // text the detector saw is the one that gets written.
  EXPECT_EQ(late.residual_texts.back(), trace_label(repaired.trace_id) + repaired.text);
}

// A caller's type limit holds in the residual rounds too, for units with and without a first-pass
// finding: a type left out is neither replaced nor reported.
TEST(ArtifactSession, EntityTypeLimitAppliesToResidualChecks) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}, {"13800138000", EntityType::PHONE}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const AllowedEntityTypes phones_only = EntityTypeSet{EntityType::PHONE};
  // Both layouts are run because the residual check reads a different text for each. 张三 stays in
  // the text and the detector knows it, so only the type limit keeps it from being repaired or
  // reported.
  for (const UnitLayout layout : {UnitLayout::BARE, UnitLayout::TRACE_LABELLED}) {
    const TransformedUnit found = session.transform("张三 13800138000", TraceKind::TEXT, "line", Json{{"line", 1}},
                                                    std::nullopt, std::nullopt, phones_only, layout);
    EXPECT_EQ(found.text, "张三 " + project.trace_factory.pseudonym(EntityType::PHONE, "13800138000"));
    const TransformedUnit clean = session.transform("张三来诊", TraceKind::TEXT, "line", Json{{"line", 2}},
                                                    std::nullopt, std::nullopt, phones_only, layout);
    EXPECT_EQ(clean.text, "张三来诊");
  }
  // Two layouts with two units each make four checks. A repair would have caused a further check,
  // so this count also shows that no round was run.
  EXPECT_EQ(detector.residual_texts.size(), 4u);
  EXPECT_TRUE(session.result().issues.empty());
  EXPECT_FALSE(session.result().metadata.contains("residual_remediation_rounds_max"));
}

// A batch gives each unit what transform gives it alone: its own type limit and layout, repairs
// of what only the written form shows; detection runs once per type limit, the residual checks
// unit by unit (never the batch check, whose false positives the batch-only literal stands for).
TEST(ArtifactSession, BatchedUnitsMatchUnitsTransformedAlone) {
  TestProject project;
  const AllowedEntityTypes phones_only = EntityTypeSet{EntityType::PHONE};
  // Builds a fresh list at each call, so the single run and the batch start from equal requests
  // and neither can use up the other's strings.
  const auto requests = [&] {
    return std::vector<TransformRequest>{
        {"张三 13800138000", TraceKind::TEXT, "line", Json{{"line", 1}}, std::nullopt, std::nullopt, std::nullopt,
         phones_only, UnitLayout::BARE},
        {"李四来诊", TraceKind::TEXT, "line", Json{{"line", 2}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         UnitLayout::TRACE_LABELLED},
        {"复诊张三", TraceKind::TEXT, "line", Json{{"line", 3}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         UnitLayout::BARE},
        {"batch only", TraceKind::TEXT, "line", Json{{"line", 4}}, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, UnitLayout::BARE},
        {"李四 13800138000", TraceKind::TEXT, "line", Json{{"line", 5}}, std::nullopt, std::nullopt, std::nullopt,
         phones_only, UnitLayout::TRACE_LABELLED}};
  };
  // " 李四" is found only in the written form, where the label's closing space comes before it.
  const std::vector<LiteralDetector::Literal> literals = {
      {"张三", EntityType::PERSON}, {"13800138000", EntityType::PHONE}, {" 李四", EntityType::PERSON}};
  const InventoryItem item = project.source("note.txt", "x");

  // Each run has its own detector and session, so the call counters checked at the end belong to
  // the batch alone.
  LiteralDetector alone_detector(literals);
  AdapterContext alone_context = project.context(alone_detector);
  ArtifactSession alone(alone_context, item);
  std::vector<TransformedUnit> expected;
  for (const TransformRequest& r : requests()) {
    expected.push_back(alone.transform(r.text, r.trace_kind, r.locator_type, r.locator, r.header, r.case_key,
                                       r.entity_types, r.layout));
  }

  LiteralDetector batch_detector(literals);
  batch_detector.batch_only_literal = "batch only";
  AdapterContext batch_context = project.context(batch_detector);
  ArtifactSession batch(batch_context, item);
  const std::vector<TransformedUnit> units = batch.transform_many(requests());
  ASSERT_EQ(units.size(), expected.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].text, expected[i].text) << i;
    EXPECT_EQ(units[i].remediated, expected[i].remediated) << i;
  }
  EXPECT_EQ(units[0].text, "张三 " + project.trace_factory.pseudonym(EntityType::PHONE, "13800138000"));
  EXPECT_EQ(units[1].text, project.trace_factory.pseudonym(EntityType::PERSON, "李四") + "来诊");
  EXPECT_EQ(units[1].remediated, 1);
  // The label's space makes " 李四" match here as in the second unit, but this request allows phones
  // only, so the name stays. Limits must follow their unit through the batch.
  EXPECT_EQ(units[4].text, "李四 " + project.trace_factory.pseudonym(EntityType::PHONE, "13800138000"));
  EXPECT_EQ(units[3].text, "batch only");
  EXPECT_TRUE(batch.result().issues.empty());
  EXPECT_EQ(batch.result().entity_counts, alone.result().entity_counts);
  // Units 0 and 4 share the phone limit and units 1, 2 and 3 have none, which makes two groups and
  // two detection calls for five units.
  EXPECT_EQ(batch_detector.detect_many_calls, 2);
  EXPECT_EQ(batch_detector.residual_many_calls, 0);
  EXPECT_EQ(batch_detector.detect_calls, 0);
}

// A finding inside the generated label cannot be repaired in the unit: the file is blocked.
TEST(ArtifactSession, ResidualInTheLabelBlocks) {
  TestProject project;
  LiteralDetector detector({});
  detector.always_residual = true;  // flags the first character, here the label's
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("note.txt", "x");
  ArtifactSession session(context, item);
  const TransformedUnit unit = session.transform("clean line", TraceKind::TEXT, "line", Json{{"line", 4}},
                                                 std::nullopt, std::nullopt, std::nullopt,
                                                 UnitLayout::TRACE_LABELLED);
  // The flagged character belongs to the label, so there is nothing in the unit to replace. The
  // text stays as it was and the issue is raised with no repair round, which is why the metadata
  // has no round count.
  EXPECT_EQ(unit.text, "clean line");
  ASSERT_EQ(session.result().issues.size(), 1u);
  EXPECT_EQ(session.result().issues[0].code, IssueCode::RESIDUAL_ENTITY_IN_UNIT);
  EXPECT_FALSE(session.result().metadata.contains("residual_remediation_rounds_max"));
}

// A file's lines read in order: a name one line gives away ("患者张三") is replaced where it
// stands bare in the lines before and after it, and in the next block; a table's cells
// (transform_many) are not one document, and an unselected type is never added.
TEST(ArtifactSession, LinesReadWholeFollowTheNamesTheFileGave) {
  TestProject project;
  // The model gets no scripts, so the names have to come from the rule pack, which needs a cue
  // such as "患者：" before the name.
  DetectorEnsemble ensemble(testing::small_rule_pack(), std::make_unique<testing::ScriptedModel>(
                                                            std::vector<testing::ScriptedModel::Script>{}));
  const InventoryItem item = project.source("note.txt", "x");
  const auto requests = [](std::vector<std::string> lines) {
    std::vector<TransformRequest> all;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      all.push_back({lines[i], TraceKind::TEXT, "line", Json{{"line", i + 1}}, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, UnitLayout::TRACE_LABELLED});
    }
    return all;
  };
  const std::string pseudonym = project.trace_factory.pseudonym(EntityType::PERSON, "张三");

  AdapterContext context = project.context(ensemble);
  ArtifactSession lines(context, item);
  // The cue is in the second line, yet the first must change too. The block therefore has to be
  // read to its end before any of its lines is final.
  const std::vector<TransformedUnit> first = lines.transform_each(requests({"张三来电", "患者：张三", "张三复诊"}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].text, pseudonym + "来电");
  EXPECT_EQ(first[2].text, pseudonym + "复诊");
  // Nothing in this line marks 张三 as a name. It is found through the earlier call, so a file's
  // blocks must go through one session.
  EXPECT_EQ(lines.transform_each(requests({"随访张三"})).front().text, "随访" + pseudonym);
  EXPECT_TRUE(lines.result().issues.empty());

  // A new session, so that names learned above can't affect the result. The second cell has no cue
  // of its own and stays unchanged.
  ArtifactSession cells(context, item);
  EXPECT_EQ(cells.transform_many(requests({"患者：张三", "张三复诊"}))[1].text, "张三复诊");

  // The limit sits in the detector here and not in the requests, which carry none. Following a
  // name must respect this wrapper as well, or 张三 would be replaced in a run that asked for phones
  // only.
  EntityFilteringDetector phones_only(ensemble, EntityTypeSet{EntityType::PHONE});
  AdapterContext phones_context = project.context(phones_only);
  ArtifactSession phones(phones_context, item);
  EXPECT_EQ(phones.transform_each(requests({"患者：张三", "张三复诊"}))[1].text, "张三复诊");
}

TEST(UnsupportedAdapter, ReportsAndWritesNothing) {
  TestProject project;
  LiteralDetector detector({});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("scan.rtf", "x", FileKind::UNSUPPORTED);
  UnsupportedAdapter adapter;
  const ArtifactResult result = adapter.process(context, item);
  // The same issue code gives PARTIAL in the status test above: an unsupported file is reported as
  // left out, which is a lower status than BLOCKED.
  EXPECT_EQ(result.status, SafetyStatus::PARTIAL);
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].code, IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT);
  EXPECT_EQ(result.issues[0].severity, Severity::HIGH);
  EXPECT_TRUE(result.staged_paths.empty());
  EXPECT_FALSE(adapter.offers_residual_remediation());
}

}  // namespace
}  // namespace larkspan
