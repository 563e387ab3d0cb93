/*
 * Rebuilds de-identified files with their original values, using the rows of a mapping workbook,
 * and publishes the copies with a report in a new folder. restore() checks its arguments, lists
 * and hashes the inputs, loads the workbook into a MappingLookup, then hands the inputs one by one
 * to restore_one, which picks the restorer for the format. Those restorers share the one lookup,
 * whose hit sink feeds the report and whose running counters give the numbers per file. The work
 * happens in a hidden temporary folder beside the final place, which a single rename publishes, so
 * an earlier failure discards it whole.
 */
#include "larkspan/restore/restore_engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "larkspan/base/crypto.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/restore/delimited_restore.hpp"
#include "larkspan/restore/dicom_restore.hpp"
#include "larkspan/restore/docx_restore.hpp"
#include "larkspan/restore/mapping_lookup.hpp"
#include "larkspan/restore/restore_report.hpp"
#include "larkspan/restore/result_surfaces.hpp"
#include "larkspan/restore/text_restore.hpp"
#include "larkspan/restore/workbook_restore.hpp"
#include "larkspan/vision/local_vision_engine.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Sits inside the temporary restore folder, so a failed run removes it along with the rest; a
// successful run deletes it before publishing.
constexpr std::string_view LOOKUP_DATABASE = ".mapping_restore.sqlite3";
// Applied to each path component separately, not to the whole path; a new suffix or a "_2" is
// added after the cleaning.
constexpr std::size_t COPY_NAME_LENGTH = 120;

enum class ResultKind { TEXT, DELIMITED, WORKBOOK, WORD, DICOM, IMAGE, PDF, OTHER };

// Expects the dot and lower case that folded_suffix yields: ".JPG" as written on disk would miss
// the table and come back as OTHER.
ResultKind kind_of(std::string_view suffix) {
  static const std::map<std::string_view, ResultKind> kinds = {
      {".md", ResultKind::TEXT},       {".txt", ResultKind::TEXT},       {".json", ResultKind::TEXT},
      {".jsonl", ResultKind::TEXT},    {".csv", ResultKind::DELIMITED},  {".tsv", ResultKind::DELIMITED},
      {".xls", ResultKind::WORKBOOK},  {".xlsb", ResultKind::WORKBOOK},  {".xlsm", ResultKind::WORKBOOK},
      {".xlsx", ResultKind::WORKBOOK}, {".docx", ResultKind::WORD},      {".dcm", ResultKind::DICOM},
      {".dicom", ResultKind::DICOM},   {".pdf", ResultKind::PDF},        {".bmp", ResultKind::IMAGE},
      {".jpg", ResultKind::IMAGE},     {".jpeg", ResultKind::IMAGE},     {".png", ResultKind::IMAGE},
      {".tif", ResultKind::IMAGE},     {".tiff", ResultKind::IMAGE}};
  const auto found = kinds.find(suffix);
  return found == kinds.end() ? ResultKind::OTHER : found->second;
}

// Only the last extension counts: "scan.v2.PDF" gives ".pdf", and a name without one gives an
// empty string.
std::string folded_suffix(const fs::path& path) { return case_fold(path.extension().string()); }

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Keeps temporary names of parallel runs, or of leftovers from a killed run, from colliding.
std::string random_hex() {
  const std::vector<unsigned char> bytes = secure_random_bytes(16);
  return to_hex(bytes);
}

// A file given directly has its bare name as relative_path; one found in a folder starts with that
// folder's name. The same string labels the file in the report and places its copy.
struct ResultInput {
  fs::path path;              // resolved
  std::string relative_path;  // "/" separators
};

// Files and folders in the order given, folders walked without following links; each file
// once, the workbook itself and unsupported kinds left out; sorted by case-folded relative path.
std::vector<ResultInput> enumerate_inputs(const std::vector<fs::path>& sources, const fs::path& workbook) {
  std::vector<ResultInput> candidates;
  for (const fs::path& given : sources) {
    const fs::path source = expand_user(given);
    std::error_code error;
    // Looks at the entry itself, not at what a link points to, so the link check below can work. A
    // path that cannot be examined has no known type and fails as missing.
    const fs::file_status status = fs::symlink_status(source, error);
    if (!fs::exists(status)) fail("restoration input does not exist: " + given.string());
    if (fs::is_symlink(status)) fail("restoration input cannot be a symbolic link: " + given.string());
    if (fs::is_directory(status)) {
      // The canonical form has a usable last component even when the folder was given as
      // "results/" or ".", whose own filename() would be empty or a dot.
      const fs::path root = fs::canonical(source);
      const std::string folder_name = root.filename().string();
      for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        // The link test has to come first, because is_regular_file() follows links and would
        // accept a link to a file.
        if (entry->is_symlink() || !entry->is_regular_file()) continue;
        // With root /data/out, the file /data/out/a/b.txt becomes "out/a/b.txt". Two input folders
        // of the same name can yield equal relative paths; copy_target numbers their copies apart.
        candidates.push_back({entry->path(), folder_name + "/" + entry->path().lexically_relative(root).generic_string()});
      }
    } else {
      candidates.push_back({source, source.filename().string()});
    }
  }
  std::vector<ResultInput> inputs;
  std::vector<fs::path> taken;
  for (ResultInput& candidate : candidates) {
    // Resolving comes before the comparison, so different spellings of one file count as one. The
    // first mention wins: "out/a.txt" followed by the folder "out" keeps the label "a.txt". The
    // workbook passed in must be canonical too, or it would not be recognised here.
    candidate.path = fs::canonical(candidate.path);
    if (candidate.path == workbook || std::find(taken.begin(), taken.end(), candidate.path) != taken.end()) continue;
    const std::string suffix = folded_suffix(candidate.path);
    if (std::find(RESTORE_SUPPORTED_SUFFIXES.begin(), RESTORE_SUPPORTED_SUFFIXES.end(), suffix) ==
        RESTORE_SUPPORTED_SUFFIXES.end()) {
      continue;
    }
    taken.push_back(candidate.path);
    inputs.push_back(std::move(candidate));
  }
  // Fixes the order of processing and thus of the report's hits and of "_2" numbering; files with
  // equal folded paths stay in the order they were given.
  std::stable_sort(inputs.begin(), inputs.end(), [](const ResultInput& a, const ResultInput& b) {
    return case_fold(a.relative_path) < case_fold(b.relative_path);
  });
  return inputs;
}

// Returns the resolved output directory, creating it only after the checks have passed, so a
// refused location leaves nothing behind.
fs::path prepare_output_parent(const fs::path& given, const std::vector<fs::path>& sources,
                               const std::vector<ResultInput>& inputs) {
  const fs::path parent = expand_user(given);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(parent, error);
  if (fs::is_symlink(status)) fail("restoration output directory cannot be a symbolic link");
  if (fs::exists(status) && !fs::is_directory(status)) fail("restoration output must be a directory");
  // Accepts trailing parts that do not exist yet, while links in the existing part are resolved;
  // the containment checks below therefore compare real locations.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(parent));
  for (const fs::path& source : sources) {
    const fs::path expanded = expand_user(source);
    if (fs::is_directory(fs::symlink_status(expanded, error)) && is_relative_to(resolved, fs::canonical(expanded))) {
      fail("restoration output cannot be placed inside an input folder");
    }
  }
  // The loop above looks at folders only; this one refuses a path that runs through an input file,
  // such as /data/a.txt/out.
  for (const ResultInput& input : inputs) {
    if (is_relative_to(resolved, input.path)) fail("restoration output cannot be placed inside an input file");
  }
  fs::create_directories(resolved);
  return resolved;
}

// The name is free only at this moment; another process may take it during the run, which the
// publishing loop in restore() handles.
std::string free_folder_name(const fs::path& parent) {
  const std::string stem = std::string(RESTORE_FOLDER_PREFIX) + "_" + compact_timestamp(utc_now_iso());
  std::string name = stem;
  for (int n = 2; entry_exists(parent / name); ++n) name = stem + "_" + std::to_string(n);
  return name;
}

// The copy's place under the copies folder: each component cleaned, "_2", "_3", ... before the
// suffix while taken.
fs::path copy_target(const fs::path& copies, const std::string& relative_path, std::string_view new_suffix) {
  fs::path target = copies;
  fs::path relative(relative_path);
  std::vector<std::string> components;
  for (const fs::path& component : relative) components.push_back(sanitize_component(component.string(), "item", COPY_NAME_LENGTH));
  // A replaced suffix can make two inputs meet: "t.xls" becomes "t.xlsx", and a real "t.xlsx"
  // beside it then gets "t_2.xlsx".
  if (!new_suffix.empty()) {
    fs::path last(components.back());
    components.back() = last.stem().string() + std::string(new_suffix);
  }
  for (std::size_t i = 0; i + 1 < components.size(); ++i) target /= components[i];
  ensure_private_directory(target);
  const fs::path last(components.back());
  fs::path chosen = target / last;
  // Sees earlier copies because write_copy has moved each one into place before the next target is
  // chosen. Restoring files in parallel would break this.
  for (int n = 2; entry_exists(chosen); ++n) {
    chosen = target / (last.stem().string() + "_" + std::to_string(n) + last.extension().string());
  }
  return chosen;
}

// Writes through `write` into a private temporary beside `target`, then moves it into place.
template <typename Write>
void write_copy(const fs::path& target, bool workbook, Write write) {
  // The temporary shares the target's directory, so the rename stays within one file system and
  // replaces the name in a single step.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + random_hex() + (workbook ? ".tmp.xlsx" : ".tmp"));
  try {
    write(temporary);
    // Permissions and contents are settled before the rename, so the final name does not appear on
    // a file that is still open to others or not yet flushed.
    restrict_private_file(temporary);
    fsync_file(temporary);
    fs::rename(temporary, target);
  } catch (...) {
    // Removal errors are swallowed so that the exception which ended the write reaches the caller.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Removes the unfinished restore folder on every way out but success.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {
    // mkdir fails on an existing entry instead of adopting it. As the constructor then throws, the
    // destructor does not run and a folder this object did not create is left alone.
    if (::mkdir(path_.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path_.string());
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    if (!kept_) {
      // The non-throwing overload matters here: this runs while another exception may be
      // unwinding, and a second one would end the process.
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Reaches files that did not pass through write_copy, such as the report and the manifest, so it
// must run after the last of them is written.
void restrict_tree(const fs::path& folder) {
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->is_regular_file()) restrict_private_file(entry->path());
  }
}

// Maps each path to its digest, so comparing two results with == detects a change in any one file.
// The workbook needs its own entry because enumerate_inputs leaves it out of the inputs.
std::map<fs::path, std::string> hash_all(const fs::path& workbook, const std::vector<ResultInput>& inputs) {
  std::map<fs::path, std::string> hashes;
  hashes[workbook] = sha256_file(workbook);
  for (const ResultInput& input : inputs) hashes[input.path] = sha256_file(input.path);
  return hashes;
}

// Handles one input and reports its status, note and output path. The replacement and ambiguity
// counts are left for restore() to fill in from the lookup's counters.
RestoreFileSummary restore_one(const ResultInput& input, const fs::path& folder, const fs::path& copies,
                               MappingLookup& lookup, LocalVisionEngine& vision) {
  RestoreFileSummary summary;
  summary.relative_path = input.relative_path;
  summary.status = RESTORED_COPY_STATUS;
  const std::string suffix = folded_suffix(input.path);
  const ResultKind kind = kind_of(suffix);
  const std::string& label = input.relative_path;
  // Stays empty for images, PDFs and unsupported kinds, which leaves output_relative_path unset
  // and keeps them out of restored_files.
  std::optional<fs::path> target;
  switch (kind) {
    case ResultKind::TEXT:
      target = copy_target(copies, label, {});
      write_copy(*target, false, [&](const fs::path& out) { restore_text_file(input.path, suffix, out, label, lookup); });
      break;
    case ResultKind::DELIMITED:
      target = copy_target(copies, label, {});
      write_copy(*target, false, [&](const fs::path& out) {
        restore_delimited_file(input.path, out, suffix == ".tsv" ? '\t' : ',', label, lookup);
      });
      break;
    case ResultKind::WORKBOOK:
      target = copy_target(copies, label, ".xlsx");
      write_copy(*target, true, [&](const fs::path& out) { restore_workbook(input.path, suffix, out, label, lookup); });
      summary.note = "Spreadsheet values were rebuilt into a non-active .xlsx copy.";
      break;
    case ResultKind::WORD:
      target = copy_target(copies, label, {});
      write_copy(*target, false, [&](const fs::path& out) { restore_docx(input.path, out, label, lookup); });
      break;
    case ResultKind::DICOM:
      target = copy_target(copies, label, {});
      write_copy(*target, false, [&](const fs::path& out) { restore_dicom(input.path, out, label, lookup); });
      summary.note = "Mapped metadata values were restored; redacted pixels are not reconstructed.";
      break;
    case ResultKind::PDF:
    case ResultKind::IMAGE:
      summary.status = FIELDS_REPORTED_ONLY_STATUS;
      // Only the journal receives these matches: the file cannot be rewritten.
      for (const ResultSurface& surface : report_only_surfaces(input.path, vision)) {
        // The rewritten text is dropped; the call matters for its side effects. Hits go to the
        // report and the counters rise, so a file without a copy still shows its number of
        // matches.
        lookup.restore_text(surface.text, label, surface.locator);
      }
      summary.note = "Pixel/PDF content is not reconstructed; matched originals are listed in the report.";
      break;
    // Inputs were already filtered by RESTORE_SUPPORTED_SUFFIXES, so this is reached only by a
    // suffix on that list which kind_of does not know.
    case ResultKind::OTHER:
      summary.status = SKIPPED_STATUS;
      summary.note = "Unsupported restoration format.";
      break;
  }
  // Relative to the restore folder, not to the copies folder, so it stays valid after the rename;
  // restore() joins it to the final path.
  if (target) summary.output_relative_path = target->lexically_relative(folder).generic_string();
  return summary;
}

}  // namespace

// A given engine is borrowed and must outlive this object; null means one is created on demand.
MappingRestoreEngine::MappingRestoreEngine(LocalVisionEngine* vision) : vision_(vision) {}

MappingRestoreEngine::~MappingRestoreEngine() = default;

// Builds the own engine on the first call and then reuses it for later files and later runs.
LocalVisionEngine& MappingRestoreEngine::vision() {
  if (vision_ == nullptr) {
    own_vision_ = std::make_unique<LocalVisionEngine>();
    vision_ = own_vision_.get();
  }
  return *vision_;
}

MappingRestoreOutcome MappingRestoreEngine::restore(const fs::path& mapping_workbook, const std::vector<fs::path>& sources,
                                                    const fs::path& output_parent, const ProgressCallback& progress) {
  MonotonicProgress reporter(progress);
  const fs::path workbook_given = expand_user(mapping_workbook);
  std::error_code error;
  // Examined before canonical(), which would resolve a link away and hide it from the test below.
  const fs::file_status workbook_status = fs::symlink_status(workbook_given, error);
  if (case_fold(workbook_given.extension().string()) != ".xlsx" || fs::is_symlink(workbook_status) ||
      !fs::is_regular_file(workbook_status)) {
    fail("select a local LarkSpan .xlsx correspondence table");
  }
  const fs::path workbook = fs::canonical(workbook_given);

  const std::vector<ResultInput> inputs = enumerate_inputs(sources, workbook);
  if (inputs.empty()) fail("at least one supported de-identified file or folder is required");
  const fs::path parent = prepare_output_parent(output_parent, sources, inputs);

  const std::string final_name = free_folder_name(parent);
  // Placed in the output parent so that publishing is a rename within one directory. Declared
  // before the report and the lookup, it is destroyed after them, once their files are closed.
  TemporaryFolder folder(parent / ("." + final_name + "." + random_hex() + ".restoring"));
  const fs::path copies = folder.path() / RESTORED_FILES_FOLDER;
  ensure_private_directory(copies);

  // Taken before the workbook or an input is read for restoring, so a change at any later point up
  // to the second hashing shows.
  const std::map<fs::path, std::string> hashes_before = hash_all(workbook, inputs);
  RestoreReportWriter report(folder.path() / RESTORE_REPORT_FILENAME);
  // The sink holds a reference to the report, which must therefore be declared first and outlive
  // the lookup.
  MappingLookup lookup(folder.path() / LOOKUP_DATABASE, [&report](const MappingHit& hit) { report.add(hit); });

  reporter.report("读取本地对应表 / Loading local correspondence table", 0.02);
  MappingRestoreOutcome outcome;
  outcome.mapping_rows = lookup.import_workbook(workbook, reporter.mapped_callback(0.02, 0.18));

  const std::size_t total = inputs.size();
  for (std::size_t k = 0; k < total; ++k) {
    throw_if_interrupted();
    const std::string position = std::to_string(k + 1) + "/" + std::to_string(total);
    reporter.report("恢复文件 " + position + " / Restoring file " + position,
                    0.18 + 0.68 * static_cast<double>(k) / static_cast<double>(total));
    // The lookup counts over the whole run, so a file's share is a difference: 10 before and 13
    // after means 3 replacements.
    const std::int64_t restored_before = lookup.restored_occurrences();
    const std::int64_t ambiguous_before = lookup.ambiguous_occurrences();
    RestoreFileSummary summary = restore_one(inputs[k], folder.path(), copies, lookup, vision());
    summary.replacements = lookup.restored_occurrences() - restored_before;
    summary.ambiguous = lookup.ambiguous_occurrences() - ambiguous_before;
    if (summary.output_relative_path) outcome.restored_files.push_back(*summary.output_relative_path);
    if (summary.status == FIELDS_REPORTED_ONLY_STATUS) outcome.reported_only_files.push_back(summary.relative_path);
    if (summary.status == SKIPPED_STATUS) outcome.skipped_files.push_back(summary.relative_path);
    // Moved last, since the lines above still read the summary.
    outcome.files.push_back(std::move(summary));
  }
  throw_if_interrupted();

  // Compares against the digests taken at the start; a mismatch throws, and the temporary folder
  // goes with it.
  if (hash_all(workbook, inputs) != hashes_before) fail("a source or correspondence workbook changed during restoration");

  reporter.report("生成本地恢复字段清单 / Writing restoration report", 0.88);
  outcome.scanned_files = static_cast<std::int64_t>(inputs.size());
  outcome.restored_occurrences = lookup.restored_occurrences();
  outcome.ambiguous_occurrences = lookup.ambiguous_occurrences();
  const RestoreFacts facts{hashes_before.at(workbook), utc_now_iso()};
  // The database must be closed before its file is deleted, and deleted before the folder is
  // published, because it holds the original values.
  lookup.close();
  fs::remove(folder.path() / LOOKUP_DATABASE);
  report.finish(facts, outcome);
  write_restore_readme(folder.path());
  write_restore_manifest(folder.path(), facts, outcome);
  // Follows the report, readme and manifest, which have their final contents by now.
  write_restore_checksums(folder.path());
  restrict_tree(folder.path());
  fsync_directory(folder.path());
  // The last point where an interruption discards the run; once the folder is published, a stop
  // request no longer turns it into a failure.
  throw_if_interrupted();

  // Never onto a folder that appeared meanwhile (a plain rename would replace an empty one).
  std::string name = final_name;
  for (int n = 2; ::renameat2(AT_FDCWD, folder.path().c_str(), AT_FDCWD, (parent / name).c_str(), RENAME_NOREPLACE) != 0;
       ++n) {
    // Only a taken name leads to another try; other errors throw, and the temporary folder is
    // removed.
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot publish " + name);
    // Counts from final_name, which may already carry a number: a taken "X_2" is followed by
    // "X_2_2".
    name = final_name + "_" + std::to_string(n);
  }
  folder.keep();
  const fs::path final_path = parent / name;
  // Makes the new directory entry itself durable; syncing the folder earlier covered its contents,
  // not its name in the parent.
  fsync_directory(parent);

  outcome.output_dir = final_path;
  outcome.report_path = final_path / RESTORE_REPORT_FILENAME;
  // The entries were stored relative to the restore folder, whose final name was unknown until the
  // rename succeeded.
  for (fs::path& copy : outcome.restored_files) copy = final_path / copy;
  reporter.report("本地敏感字段恢复完成 / Local restoration complete", 1.0);
  return outcome;
}

}  // namespace larkspan
