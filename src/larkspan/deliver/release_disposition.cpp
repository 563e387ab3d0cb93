#include "larkspan/deliver/release_disposition.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "larkspan/base/file_io.hpp"
#include "larkspan/project/trace_factory.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// Where a path itself lies (a link's own location, not its target), with links in its folders
// resolved, so that a staged link is judged and deleted as the link it is and never followed.
fs::path located_path(const fs::path& path) {
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path).parent_path(), error);
  return (error ? fs::absolute(path).parent_path() : folder) / path.filename();
}

bool lies_within(const fs::path& path, const fs::path& root) { return path != root && is_relative_to(path, root); }

struct TokenFiles {
  std::vector<fs::path> files;
  bool complete = true;  // false when some folder could not be listed
};

// Every regular file or link below `root` whose name contains one of `tokens`, by token, from one
// walk. A name is probed at each of its positions for each distinct token length.
std::unordered_map<std::string, TokenFiles> token_files_under(const fs::path& root,
                                                              const std::vector<std::string>& tokens) {
  std::unordered_map<std::string, TokenFiles> found;
  std::set<std::size_t> lengths;
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    found.try_emplace(token);
    lengths.insert(token.size());
  }
  if (found.empty()) return found;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Links count too: they are judged by their own location and removed as links.
    std::error_code status_error;
    const bool candidate = it->is_symlink(status_error) || it->is_regular_file(status_error);
    if (!candidate) continue;
    const std::string name = it->path().filename().string();
    for (const std::size_t length : lengths) {
      for (std::size_t at = 0; at + length <= name.size(); ++at) {
        const auto match = found.find(name.substr(at, length));
        if (match == found.end()) continue;
        std::vector<fs::path>& files = match->second.files;
        // A name holding the same token twice is still one file.
        if (files.empty() || files.back() != it->path()) files.push_back(it->path());
      }
    }
  }
  if (error) {
    for (auto& [token, files] : found) files.complete = false;
  }
  return found;
}

void remove_empty_parents(fs::path folder, const fs::path& root) {
  while (lies_within(folder, root)) {
    std::error_code error;
    if (!fs::is_empty(folder, error) || error) return;
    if (!fs::remove(folder, error) || error) return;
    folder = folder.parent_path();
  }
}

// True when nothing is left at `location` (removed now, or already gone).
bool remove_entry(const fs::path& location) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(location, error);
  if (error) return error == std::errc::no_such_file_or_directory;
  if (!fs::exists(status)) return true;
  if (!fs::is_regular_file(status) && !fs::is_symlink(status)) return false;
  return fs::remove(location, error) && !error;
}

// One result's disposition, given the files carrying its token.
void dispose(ArtifactResult& result, const fs::path& safe_root, const TokenFiles& token_files) {
  std::error_code error;

  if (is_releasable(result.status)) {
    std::set<fs::path> declared;
    for (const fs::path& path : result.staged_paths) {
      const fs::path resolved = fs::weakly_canonical(path, error);
      if (!error && lies_within(resolved, safe_root)) declared.insert(resolved);
    }
    std::int64_t orphans = 0;
    for (const fs::path& candidate : token_files.files) {
      const fs::file_status status = fs::symlink_status(candidate, error);
      // Gone already: an earlier result's token was in its name too.
      if (error || !fs::exists(status)) continue;
      const bool link = fs::is_symlink(status);
      if (!link && declared.contains(fs::weakly_canonical(candidate, error))) continue;
      // An orphan left behind is not declared, so the delivery refuses it later.
      if (remove_entry(candidate)) ++orphans;
    }
    if (orphans > 0) result.metadata["orphaned_candidate_count"] = orphans;
    const bool has_outputs = !result.staged_paths.empty();
    result.release_disposition = !has_outputs                           ? ReleaseDisposition::NOT_EXPORTED
                                 : result.status == SafetyStatus::PASS ? ReleaseDisposition::EXPORTED
                                                                       : ReleaseDisposition::EXPORTED_WITH_OMISSIONS;
    result.metadata["release_disposition"] = to_string(result.release_disposition);
    return;
  }

  std::vector<fs::path> candidates;
  std::set<fs::path> seen;
  const auto add_candidate = [&](const fs::path& path) {
    if (seen.insert(fs::absolute(path).lexically_normal()).second) candidates.push_back(path);
  };
  for (const fs::path& path : result.staged_paths) add_candidate(path);
  for (const fs::path& path : token_files.files) add_candidate(path);
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  std::int64_t deleted = 0;
  std::int64_t left = token_files.complete ? 0 : 1;
  for (const fs::path& candidate : candidates) {
    const fs::path location = located_path(candidate);
    if (!lies_within(location, safe_root)) continue;
    const fs::file_status status = fs::symlink_status(location, error);
    if (error || !fs::exists(status)) continue;  // vanished
    if (!remove_entry(location)) {
      ++left;
      continue;
    }
    ++deleted;
    remove_empty_parents(location.parent_path(), safe_root);
  }
  result.metadata["excluded_output_count"] = deleted;
  result.withheld_outputs_left = left;
  result.release_disposition = ReleaseDisposition::NOT_EXPORTED;
  result.metadata["release_disposition"] = to_string(result.release_disposition);
  result.staged_paths.clear();
  result.safe_relative_paths.clear();
  result.safe_hashes.clear();
}

}  // namespace

bool is_releasable(SafetyStatus status) { return status == SafetyStatus::PASS || status == SafetyStatus::PARTIAL; }

void apply_release_disposition(ArtifactResult& result, const fs::path& safe_root) {
  std::vector<ArtifactResult> one;
  one.push_back(std::move(result));
  apply_release_dispositions(one, safe_root);
  result = std::move(one.front());
}

void apply_release_dispositions(std::vector<ArtifactResult>& results, const fs::path& safe_root_path) {
  std::error_code error;
  const fs::path safe_root = fs::weakly_canonical(safe_root_path, error);
  std::vector<std::string> tokens;
  tokens.reserve(results.size());
  for (const ArtifactResult& result : results) tokens.push_back(file_token(result.source_file_id));
  const std::unordered_map<std::string, TokenFiles> token_files = token_files_under(safe_root, tokens);
  const TokenFiles none;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto files = token_files.find(tokens[i]);
    dispose(results[i], safe_root, files == token_files.end() ? none : files->second);
  }
}

}  // namespace larkspan
