/*
 * Runs the whole pipeline on small source folders and checks what it publishes, withholds, records
 * privately and cleans up. PipelineRun gives a test its own private root, sources and output
 * folder, and its go method starts a run and collects the progress messages; the outcome then
 * carries the summary, the results per source and the workspace. Failures are produced by adapters
 * installed with set_adapter, which throw, leak an original, change the source or leave extra
 * files. Tests that start a second run or reopen a project in the same body close the first
 * workspace beforehand. The last test covers routing_delta on its own.
 */
#include "larkspan/run/pipeline.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "larkspan/adapters/text/text_adapter.hpp"
#include "larkspan/detect/detector_fixtures.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/deliver/package_documents.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/run/run_state.hpp"
#include "support/test_support.hpp"

namespace larkspan {

// A failure of a kind the driver knows nothing about.
class PanicException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

namespace fs = std::filesystem;
using testing::ScriptedModel;
using testing::TemporaryFolder;
using testing::write_file;

// The true branch uses a scripted model with no scripts, so the detections in these tests rest on
// the small rule pack. The false branch names a model folder that does not exist, which makes the
// model unavailable without failing construction.
std::shared_ptr<DetectorEnsemble> scripted_detector(bool model_available = true) {
  if (!model_available) {
    return std::make_shared<DetectorEnsemble>(testing::small_rule_pack(), fs::path("/nonexistent/model"));
  }
  return std::make_shared<DetectorEnsemble>(testing::small_rule_pack(),
                                            std::make_unique<ScriptedModel>(std::vector<ScriptedModel::Script>{}));
}

// Member order matters: the environment variable and both paths are built from folder, so it has
// to come first, and it is destroyed last. Tests declare the run before its outcome, so the
// outcome goes away while its files are still there.
struct PipelineRun {
  TemporaryFolder folder;
  testing::ScopedEnvironment root{"LARKSPAN_PRIVATE_ROOT", (folder.path() / "private").string()};
  fs::path sources = folder.path() / "sources";
  fs::path output = folder.path() / "out";
  std::vector<std::pair<std::string, double>> progress;

  // Overwrites persist_os_key and progress in its copy of the options, so a test can set neither
  // through them. The callback holds the this pointer, so the PipelineRun must stay in place while
  // the run lasts. Messages accumulate if go is called more than once.
  PipelineOutcome go(LarkSpanPipeline& pipeline, PipelineRunOptions options = {}, bool persist_key = false) {
    options.persist_os_key = persist_key;
    options.progress = [this](std::string_view message, double fraction) { progress.emplace_back(message, fraction); };
    return pipeline.run({sources}, output, options);
  }
};

PipelineRunOptions named(std::string name) {
  PipelineRunOptions options;
  options.project_name = std::move(name);
  return options;
}

// An empty list is a set but empty selection, which is not the same as an unset one: the pipeline
// rejects it, while unset selects every type.
PipelineRunOptions selecting(std::vector<std::string> types) {
  PipelineRunOptions options;
  options.selected_entity_types = std::move(types);
  return options;
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> files;
  // A missing root counts as no files, since the directory iterator would throw on it. An empty
  // result therefore does not prove that the folder exists, and the order of the files is
  // unspecified.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  return files;
}

std::string all_text_under(const fs::path& root) {
  std::string text;
  for (const fs::path& file : files_under(root)) text += testing::read_file(file);
  return text;
}

// Three lines with one identifier each: a name, a record number and a phone number. The clean run
// searches the release for the same three originals, so the two must change together.
const std::string NOTE = "姓名：张三\nMRN: AB12345\n电话13800138000\n";

TEST(Pipeline, CleanRunPublishesTwoItemsAndRecordsItsState) {
  PipelineRun run;
  write_file(run.sources / "note.txt", NOTE);
  write_file(run.sources / "sub" / "readme.md", "no identifiers here\n");
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome outcome = run.go(pipeline, named("  Study A  "));
  const ProjectSummary& summary = outcome.summary;
  ASSERT_EQ(summary.status, SafetyStatus::PASS) << testing::read_file(outcome.workspace->private_dir() / "run_state.json");
  EXPECT_EQ(summary.project_name, "Study A");
  EXPECT_EQ(summary.source_count, 2);
  EXPECT_EQ(summary.output_count, 2);
  EXPECT_EQ(summary.trace_count, 4);
  EXPECT_EQ(summary.entity_counts.at("PERSON"), 1);
  EXPECT_EQ(summary.entity_counts.at("PHONE"), 1);
  EXPECT_EQ(summary.rule_pack_version, RULE_PACK_VERSION);
  EXPECT_TRUE(summary.selection_complete);
  EXPECT_EQ(summary.selected_entity_types.size(), 22u);
  EXPECT_TRUE(std::is_sorted(summary.selected_entity_types.begin(), summary.selected_entity_types.end()));

  ASSERT_TRUE(outcome.output_dir());
  std::vector<std::string> items;
  for (const auto& entry : fs::directory_iterator(*outcome.output_dir())) items.push_back(entry.path().filename());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{std::string(MAPPING_FILENAME), std::string(DATA_FOLDER_NAME)}));
  EXPECT_TRUE(verify_package_checksums(*outcome.data_folder_path()).passed);
  // Only the data folder is searched. The mapping workbook beside it pairs originals with
  // replacements, so a search of the whole output could find them there.
  const std::string released = all_text_under(*outcome.data_folder_path());
  for (const std::string original : {"张三", "AB12345", "13800138000"}) {
    EXPECT_EQ(released.find(original), std::string::npos) << original;
  }
  for (const ArtifactResult& result : outcome.results) {
    EXPECT_EQ(result.release_disposition, ReleaseDisposition::EXPORTED);
    EXPECT_EQ(result.safe_hashes.size(), 1u);
    const double seconds = result.metadata["processing_seconds"].get<double>();
    // Rounding again must change nothing, which shows the value was stored with at most three
    // decimals: 0.127 passes, 0.1274 would not.
    EXPECT_EQ(seconds, round_half_even(seconds, 3));
    const Json& routing = result.metadata["detection_routing"];
    std::vector<std::string> keys;
    for (const auto& item : routing.items()) keys.push_back(item.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }

  for (std::size_t i = 1; i < run.progress.size(); ++i) EXPECT_GE(run.progress[i].second, run.progress[i - 1].second);
  EXPECT_EQ(run.progress.front().first, "验证输入路径 / Validating input paths");
  EXPECT_EQ(run.progress.back().first, "安全闸门 PASS / Gate PASS");
  EXPECT_DOUBLE_EQ(run.progress.back().second, 1.0);

  const fs::path state_path = outcome.workspace->private_dir() / "run_state.json";
  const std::string state = testing::read_file(state_path);
  EXPECT_NE(state.back(), '\n');
  // nlohmann::json keeps object keys sorted, so this equality fixes the file's bytes: sorted keys,
  // two-space indent and no final newline.
  EXPECT_EQ(state, nlohmann::json::parse(state).dump(2));
  EXPECT_NE(state.find("\"project_name\": \"Study A\""), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(state_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Pipeline, OnlyIgnoredFilesWithholdTheRelease) {
  PipelineRun run;
  write_file(run.sources / ".DS_Store", "x");
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome outcome = run.go(pipeline);
  EXPECT_EQ(outcome.summary.status, SafetyStatus::BLOCKED);
  EXPECT_FALSE(outcome.output_dir());
  // is_empty throws on a missing path, so this also requires that the run has created the output
  // folder.
  EXPECT_TRUE(fs::is_empty(run.output));
  const nlohmann::json state =
      nlohmann::json::parse(testing::read_file(outcome.workspace->private_dir() / "run_state.json"));
  EXPECT_TRUE(state["results"].empty());
  EXPECT_TRUE(state["summary"]["output_dir"].is_null());
  bool jumped = false;
  // Looks for the message that ends the inventory and requires the next one to be the gate at 0.9.
  // With no files to process, no per-file message may come between them.
  for (std::size_t i = 1; i < run.progress.size(); ++i) {
    if (run.progress[i - 1].first == "文件清点完成 / Inventory complete") {
      jumped = run.progress[i].first == "汇总安全闸门 / Evaluating safety gate" && run.progress[i].second == 0.9;
    }
  }
  EXPECT_TRUE(jumped);
  EXPECT_EQ(run.progress.back().first, "安全闸门 BLOCKED / Gate BLOCKED");
}

class FailingAdapter : public FormatAdapter {
 public:
  explicit FailingAdapter(std::function<void()> fail) : fail_(std::move(fail)) {}
  ArtifactResult process(AdapterContext&, const InventoryItem&) override {
    fail_();
    throw std::logic_error("unreachable");
  }

 private:
  std::function<void()> fail_;
};

TEST(Pipeline, AFailingAdapterBlocksOnlyItsFile) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  write_file(run.sources / "b.csv", "Name\n张三\n");
  write_file(run.sources / "c.xlsx", "not really a workbook");
  LarkSpanPipeline pipeline(scripted_detector());
  int table_calls = 0;
  // The csv and the xlsx both go to the table adapter, in that order. The first call throws a
  // standard exception whose message carries a phone number, the second a type unknown to the
  // pipeline.
  pipeline.set_adapter(FileKind::TABLE, std::make_shared<FailingAdapter>([&table_calls] {
                         if (++table_calls == 1) throw std::runtime_error("secret value 13800138000");
                         throw PanicException("reader panicked");
                       }));
  PipelineOutcome outcome = run.go(pipeline);
  EXPECT_EQ(outcome.summary.status, SafetyStatus::PARTIAL);
  ASSERT_TRUE(outcome.output_dir());
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(outcome.results[0].status, SafetyStatus::PASS);
  // The technical detail is the exception's type name and not its message, which could quote
  // source text. The larkspan namespace is dropped from PanicException, while std:: stays.
  const std::vector<std::pair<IssueCode, std::string>> expected = {
      {IssueCode::UNHANDLED_ADAPTER_FAILURE, "std::runtime_error"},
      {IssueCode::UNHANDLED_ADAPTER_FAILURE, "PanicException"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ArtifactResult& failed = outcome.results[i + 1];
    EXPECT_EQ(failed.status, SafetyStatus::BLOCKED);
    ASSERT_EQ(failed.issues.size(), 1u);
    EXPECT_EQ(failed.issues[0].code, expected[i].first);
    EXPECT_EQ(failed.issues[0].message, "This source failed closed during local processing.");
    EXPECT_EQ(failed.issues[0].technical_detail, expected[i].second);
    EXPECT_EQ(failed.release_disposition, ReleaseDisposition::NOT_EXPORTED);
  }
  const std::vector<fs::path> records = files_under(run.folder.path() / "private" / "diagnostics");
  // The count comes first: without it, an empty diagnostics folder would satisfy the search for
  // the phone number below.
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(all_text_under(run.folder.path() / "private" / "diagnostics").find("13800138000"), std::string::npos);
}

// Rewrites its source after the text adapter has run, as a user editing the file would.
class ChangingAdapter : public TextAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override {
    // The text adapter finishes first, so its output is already staged when the source changes.
    // The change has to be caught by a check after processing, and the staged file taken back.
    ArtifactResult result = TextAdapter::process(context, item);
    write_file(item.source_path, "changed");
    return result;
  }
};

TEST(Pipeline, ASourceChangedDuringProcessingIsBlockedAndItsOutputsRemoved) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector());
  pipeline.set_adapter(FileKind::TEXT, std::make_shared<ChangingAdapter>());
  PipelineOutcome outcome = run.go(pipeline);
  ASSERT_EQ(outcome.results.size(), 1u);
  const ArtifactResult& result = outcome.results[0];
  EXPECT_EQ(result.status, SafetyStatus::BLOCKED);
  EXPECT_EQ(result.issues.back().code, IssueCode::SOURCE_CHANGED_DURING_PROCESSING);
  EXPECT_TRUE(result.staged_paths.empty());
  EXPECT_EQ(result.metadata["excluded_output_count"], 1);
  EXPECT_TRUE(files_under(outcome.safe_data_root() / "data").empty());
  // The run is PARTIAL although its only source is blocked, whereas the run that had nothing but
  // an ignored file ends BLOCKED.
  EXPECT_EQ(outcome.summary.status, SafetyStatus::PARTIAL);
}

TEST(Pipeline, MissingModelHoldsFilesForReviewWhenModelTypesAreSelected) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector(false));
  PipelineOutcome held = run.go(pipeline, selecting({"PERSON"}));
  EXPECT_EQ(held.results[0].status, SafetyStatus::NEEDS_REVIEW);
  EXPECT_EQ(held.results[0].issues.back().code, IssueCode::BILINGUAL_NER_MODEL_UNAVAILABLE);
  EXPECT_EQ(held.results[0].release_disposition, ReleaseDisposition::NOT_EXPORTED);
  EXPECT_EQ(held.summary.status, SafetyStatus::PARTIAL);
  EXPECT_EQ(held.summary.selected_entity_types, std::vector<std::string>{"PERSON"});
  EXPECT_FALSE(held.summary.selection_complete);
  // A held file does not withhold the whole delivery: the data folder is published, with nothing
  // in its data subfolder.
  ASSERT_TRUE(held.data_folder_path());
  EXPECT_TRUE(files_under(*held.data_folder_path() / "data").empty());
  held.workspace->close();

  PipelineRun visual;
  write_file(visual.sources / "a.txt", NOTE);
  // The same pipeline, still without a model, now passes the note because none of the three visual
  // types needs it: the selection decides whether a missing model matters.
  PipelineOutcome released =
      visual.go(pipeline, selecting({"BARCODE", "FACE", "SIGNATURE"}));
  EXPECT_EQ(released.results[0].status, SafetyStatus::PASS);
  EXPECT_EQ(released.summary.status, SafetyStatus::PASS);
}

// Offers repair, claims success, but never changes anything.
class StubbornRepairAdapter : public TextAdapter {
 public:
  bool offers_residual_remediation() const override { return true; }
  // Claims success without touching a file, so the scan after it finds the same residual. Only the
  // pipeline's own limit can end the rounds, and calls counts them.
  bool remediate_residuals(AdapterContext&, const InventoryItem&, ArtifactResult&, const std::vector<Issue>&) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

// Writes an output the scanner will flag, bypassing the session's own replacement.
class LeakyAdapter : public StubbornRepairAdapter {
 public:
  // Writes the name straight to a path taken from the session and declares it, so the output looks
  // regular but still holds an original. With unreadable set it also declares a .png that contains
  // a single letter and cannot be decoded, a problem that rewriting text does not cure.
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override {
    ArtifactSession session(context, item);
    const fs::path path = session.output_path(".txt", "text");
    write_file(path, "姓名：张三\n");
    session.add_output(path);
    if (unreadable) {
      const fs::path image = session.output_path(".png", "image");
      write_file(image, "x");
      session.add_output(image);
    }
    return session.finish();
  }
  bool unreadable = false;
};

TEST(Pipeline, RepairRoundsAreBoundedAndOnlyForTextResiduals) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector());
  auto leaky = std::make_shared<LeakyAdapter>();
  pipeline.set_adapter(FileKind::TEXT, leaky);
  PipelineOutcome outcome = run.go(pipeline);
  // Three rounds run, each claims success and leaves the name in place, and then the file is
  // blocked with the residual scan as the last issue.
  EXPECT_EQ(leaky->calls, 3);
  EXPECT_EQ(outcome.results[0].metadata["integrity_remediation_rounds"], 3);
  EXPECT_EQ(outcome.results[0].status, SafetyStatus::BLOCKED);
  EXPECT_EQ(outcome.results[0].issues.back().code, IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED);
  outcome.workspace->close();

  PipelineRun mixed;
  write_file(mixed.sources / "a.txt", NOTE);
  leaky->calls = 0;
  leaky->unreadable = true;
  PipelineOutcome no_repair = mixed.go(pipeline);
  // One issue that text repair cannot cure is enough to skip repair altogether: the name is still
  // in the output, yet no round starts and the metadata key is left out, not set to 0.
  EXPECT_EQ(leaky->calls, 0);
  EXPECT_FALSE(no_repair.results[0].metadata.contains("integrity_remediation_rounds"));
  EXPECT_EQ(no_repair.results[0].status, SafetyStatus::BLOCKED);
}

TEST(Pipeline, ArgumentErrorsAndNoManualRelease) {
  PipelineRun run;
  write_file(run.sources / "a.txt", "x");
  LarkSpanPipeline pipeline(scripted_detector());
  // EXPECT_THROW cannot check the message, so the exception is caught by hand; FAIL covers the
  // case that nothing is thrown.
  try {
    pipeline.run({}, run.output);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "at least one source file or folder is required");
  }
  EXPECT_THROW(run.go(pipeline, selecting({})), std::invalid_argument);
  EXPECT_THROW(pipeline.run({run.sources}, run.sources / "out"), PathPolicyError);
  PipelineOutcome outcome = run.go(pipeline);
  EXPECT_THROW(pipeline.approve_review(outcome, "I checked it"), std::invalid_argument);
}

TEST(Pipeline, LoadOutcomeRebuildsTheRun) {
  // Reloading in this test depends on the key that persist_key stored outside the project, so it
  // is skipped where no test keyring is set up.
  if (std::getenv("LARKSPAN_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs the private test keyring";
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  write_file(run.sources / "b.rtf", "unsupported");
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome outcome = run.go(pipeline, {}, /*persist_key=*/true);
  const fs::path private_dir = outcome.workspace->private_dir();
  outcome.workspace->close();

  PipelineOutcome loaded = LarkSpanPipeline::load_outcome(private_dir);
  EXPECT_EQ(run_state_json(loaded.summary, loaded.results), run_state_json(outcome.summary, outcome.results));
  EXPECT_EQ(loaded.summary.issues.size(), 1u);
  EXPECT_EQ(loaded.summary.issues[0].code, IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT);
  EXPECT_EQ(loaded.summary.issues[0].severity, Severity::HIGH);
  EXPECT_EQ(loaded.mapping_path(), outcome.mapping_path());
  loaded.workspace->close();

  // A state written by an older build without the optional keys still loads with defaults.
  nlohmann::json state = nlohmann::json::parse(testing::read_file(private_dir / "run_state.json"));
  // Absent keys must read as defaults: no selection means all 22 types, and no completion time or
  // output folder means an empty optional.
  for (const char* key : {"entity_counts", "completed_at", "selected_entity_types", "discovery_complete", "output_dir"}) {
    state["summary"].erase(key);
  }
  state["results"][0].erase("metadata");
  write_file(private_dir / "run_state.json", state.dump());
  PipelineOutcome defaults = LarkSpanPipeline::load_outcome(private_dir);
  EXPECT_EQ(defaults.summary.selected_entity_types.size(), 22u);
  EXPECT_FALSE(defaults.summary.completed_at);
  EXPECT_FALSE(defaults.output_dir());
  EXPECT_TRUE(defaults.results[0].metadata.empty());
  defaults.workspace->close();

  write_file(private_dir / "run_state.json", "{\"summary\": {}}");
  EXPECT_ANY_THROW(LarkSpanPipeline::load_outcome(private_dir));
}

// Writes its declared output through the session and leaves one more file in the stage, as a
// faulty adapter might.
class LitteringAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override {
    ArtifactSession session(context, item);
    const fs::path output = session.output_path(".txt", std::string("text"));
    write_file(output, "LK_PERSON_ABCDEFGHIJ\n");
    session.add_output(output);
    // Written past the session, so no result lists it. The declared output holds only a pseudonym,
    // which leaves the stray file as the reason to stop.
    write_file(output.parent_path() / "scratch_copy.txt", "张三");
    return session.finish();
  }
};

TEST(Pipeline, AFileNoResultDeclaredStopsTheDeliveryWithANamedError) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector());
  pipeline.set_adapter(FileKind::TEXT, std::make_shared<LitteringAdapter>());
  EXPECT_EQ(testing::error_of<IntegrityError>([&] { run.go(pipeline, selecting({"PATIENT_ID"})); }),
            "the staging folder holds a file that no released result declared");
  EXPECT_TRUE(!fs::exists(run.output) || fs::is_empty(run.output));
  // The failed run recorded no state; its project would never open again, so it is gone.
  const fs::path projects = run.folder.path() / "private" / "projects";
  EXPECT_TRUE(!fs::exists(projects) || fs::is_empty(projects));
}

TEST(Pipeline, AnEntryThatCannotBeReadIsExcludedAndTheRunGoesOn) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  // Opening a FIFO for reading blocks until a writer appears, and none does here. The entry has to
  // be recognised by its file type, or the run would hang.
  ASSERT_EQ(::mkfifo((run.sources / "b.txt").c_str(), 0600), 0);
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome outcome = run.go(pipeline);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.summary.status, SafetyStatus::PARTIAL);
  ASSERT_TRUE(outcome.output_dir());
  EXPECT_EQ(outcome.results[0].status, SafetyStatus::PASS);
  const ArtifactResult& pipe = outcome.results[1];
  EXPECT_EQ(pipe.status, SafetyStatus::PARTIAL);
  ASSERT_EQ(pipe.issues.size(), 1u);
  EXPECT_EQ(pipe.issues[0].code, IssueCode::SOURCE_NOT_A_REGULAR_FILE);
  const std::string exclusions =
      testing::read_file(*outcome.data_folder_path() / "LARKSPAN_EXCLUSIONS.csv");
  EXPECT_NE(exclusions.find(pipe.source_file_id + ",unsupported,NOT_EXPORTED,SOURCE_NOT_A_REGULAR_FILE"),
            std::string::npos)
      << exclusions;
}

TEST(Pipeline, APublishedRunKeepsNoSecondCopyInItsStagingFolder) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome outcome = run.go(pipeline);
  ASSERT_TRUE(outcome.output_dir());
  EXPECT_FALSE(files_under(*outcome.data_folder_path() / "data").empty());
  EXPECT_TRUE(files_under(outcome.workspace->staging_dir()).empty());
}

// What a killed run leaves: a project without run state. The next run removes it unless it is
// still in use, finished after all, or too young to tell from one still being created.
TEST(Pipeline, UnfinishedProjectsOfKilledRunsAreRemovedAndNoOthers) {
  PipelineRun run;
  write_file(run.sources / "a.txt", NOTE);
  LarkSpanPipeline pipeline(scripted_detector());
  PipelineOutcome finished = run.go(pipeline);
  const fs::path finished_dir = finished.workspace->private_dir();
  // Gives up the workspace, so that the finished project has to be kept for its run state and not
  // because it is still held.
  finished.workspace.reset();

  const fs::path projects = finished_dir.parent_path();
  // Builds a project folder with no run state. The time is set last because creating files inside
  // would renew the folder's modification time.
  const auto project = [&](const std::string& id, bool lock_file, bool old) {
    const fs::path dir = projects / id;
    write_file(dir / "project.json", "{}");
    if (lock_file) write_file(dir / "project.lock", "");
    if (old) fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(2));
    return dir;
  };
  // Five folders cover the rules one by one. A lock file nobody holds marks a dead run even when
  // it is fresh; without a lock file only the two-hour-old folder goes, and the fresh one stays; a
  // held lock protects its project; and notes is kept because its name is not a project
  // identifier, although it is old and its lock is free.
  const fs::path killed = project("LK-PROJ-KILLEDAAAAAA", true, false);
  const fs::path killed_long_ago = project("LK-PROJ-OLDNOLOCKAAA", false, true);
  const fs::path being_created = project("LK-PROJ-YOUNGNOLOCKA", false, false);
  const fs::path in_use = project("LK-PROJ-INUSEAAAAAAA", true, false);
  const fs::path not_a_project = project("notes", true, true);
  // flock belongs to the open file description, so this shared lock stands in the way of an
  // exclusive one taken through a separate open, even within the same process.
  FileDescriptor holder(::open((in_use / "project.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);

  std::vector<std::string> removed = remove_unfinished_projects();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"LK-PROJ-KILLEDAAAAAA", "LK-PROJ-OLDNOLOCKAAA"}));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_long_ago));
  for (const fs::path& kept : {being_created, in_use, not_a_project, finished_dir}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

// A delivered text with every line's trace label set aside.
std::string without_labels(const std::string& text) {
  // Goes through the text line by line, newline included. Where a line starts with the opening
  // mark, the part up to and including the closing mark is dropped, and other lines are kept
  // whole; a last line without a newline ends at the text's size.
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.starts_with(TRACE_LABEL_OPEN)) line.remove_prefix(line.find(TRACE_LABEL_CLOSE) + TRACE_LABEL_CLOSE.size());
    kept.append(line);
    start = end;
  }
  return kept;
}

// Notes whose model inferences a run spreads over helper threads and runs ahead of need, run once
// on one thread and once on two with the same key. File and project identifiers are drawn afresh
// by every run (and dates are shifted per file), so what is compared is everything else, with
// every type but DATE selected: each note's delivered text with its line labels set aside, its
// counts and model counters, and every mapping's type, original and replacement in the workbook.
TEST(Pipeline, SideBySideInferencesChangeNoOutput) {
  const std::vector<std::string> notes = {
      "Seen today with her husband John Smith, who lives at 42 Maple Street, Springfield.\n\n"
      "Plan: continue aspirin 100 mg daily; follow up with Dr. Nguyen on 2024-03-12.\n",
      "患者王秀英，女，56岁，因胸闷三天于2024年3月12日入院。\n家属联系电话13812345678，现住北京市海淀区学院路30号。\n"
      "Seen today with her husband John Smith, who lives at 42 Maple Street, Springfield.\n",
      "Emergency contact: Ashley McDonald (daughter), 617-530-4233\nNo acute distress.\n"};
  ProjectKey key{};
  // A fixed key makes the replacements comparable between the runs. The cast wraps modulo 256:
  // index 1 gives 20, index 20 gives 267 and so 11.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 + i * 13);
  std::vector<std::map<std::string, std::string>> delivered;
  std::vector<std::set<std::vector<std::string>>> mappings;
  for (const char* runs : {"1", "2"}) {
    testing::ScopedEnvironment parallel{"LARKSPAN_MODEL_PARALLEL_RUNS", std::string(runs)};
    PipelineRun run;
    for (std::size_t i = 0; i < notes.size(); ++i) write_file(run.sources / ("note_" + std::to_string(i) + ".txt"), notes[i]);
    LarkSpanPipeline pipeline;
    PipelineRunOptions options;
    options.project_key = key;
    options.selected_entity_types.emplace();
    for (const EntityType type : ENTITY_TYPE_ENUMERATION) {
      if (type != EntityType::DATE) options.selected_entity_types->emplace_back(to_string(type));
    }
    const PipelineOutcome outcome = run.go(pipeline, options);
    ASSERT_TRUE(outcome.output_dir()) << runs;
    std::map<std::string, std::string> texts;
    for (const ArtifactResult& result : outcome.results) {
      ASSERT_EQ(result.safe_relative_paths.size(), 1U);
      std::string counts;
      for (const auto& [type, count] : result.entity_counts) counts += type + "=" + std::to_string(count) + ";";
      // The next note's inferences run ahead on the second processor; each note still counts its own.
      const Json& routing = result.metadata.at("detection_routing");
      // A counter that is missing counts as 0, so a note without inferences can still be compared.
      for (const char* counter : {"onnx_inference_calls", "onnx_reused_chunks"}) {
        counts += std::string(counter) + "=" + std::to_string(routing.value(counter, std::int64_t{0})) + ";";
      }
      texts[result.source_path.filename().string()] =
          without_labels(testing::read_file(*outcome.output_dir() / DATA_FOLDER_NAME / result.safe_relative_paths.front())) +
          "|" + counts;
    }
    delivered.push_back(std::move(texts));
    const XlsxReader workbook(*outcome.mapping_path());
    std::set<std::vector<std::string>> rows;
    for (std::size_t sheet = 0; sheet < workbook.sheets().size(); ++sheet) {
      if (workbook.sheets()[sheet].name == MAPPING_INFO_SHEET) continue;
      const std::vector<std::vector<std::string>> cells = testing::rendered_rows(workbook, sheet);
      // Row 0 is the header; columns 1 to 3 are type, original and replacement. Collecting them in
      // a set makes the order of rows and sheets irrelevant.
      for (std::size_t row = 1; row < cells.size(); ++row) rows.insert({cells[row].at(1), cells[row].at(2), cells[row].at(3)});
    }
    mappings.push_back(std::move(rows));
    outcome.workspace->close();
  }
  EXPECT_EQ(delivered[0], delivered[1]);
  // Guards against a hollow success, since two empty sets would also be equal.
  EXPECT_GE(mappings[0].size(), 8U);
  EXPECT_EQ(mappings[0], mappings[1]);
}

// A key missing on one side counts as 0. Counters subtract: surfaces_seen 5 - 3 = 2, cache_hits 4
// - 0 = 4, rule_runs 0 - 1 = -1. Gauges ignore the earlier value, so model_cpu_threads gives 0 and
// not -2, and the boolean is passed on as it is. The result holds the keys of both inputs in
// sorted order.
TEST(RoutingDelta, GaugesTakeTheLaterValueAndCountersTheDifference) {
  const Json before = {{"surfaces_seen", 3}, {"model_cpu_threads", 2}, {"rule_runs", 1}};
  const Json after = {{"surfaces_seen", 5}, {"model_runtime_loaded", true}, {"cache_hits", 4}};
  const Json delta = routing_delta(before, after);
  std::vector<std::string> keys;
  for (const auto& item : delta.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_hits", "model_cpu_threads", "model_runtime_loaded", "rule_runs",
                                            "surfaces_seen"}));
  EXPECT_EQ(delta["surfaces_seen"], 2);
  EXPECT_EQ(delta["cache_hits"], 4);
  EXPECT_EQ(delta["rule_runs"], -1);
  EXPECT_EQ(delta["model_cpu_threads"], 0);
  EXPECT_EQ(delta["model_runtime_loaded"], true);
}

}  // namespace
}  // namespace larkspan
