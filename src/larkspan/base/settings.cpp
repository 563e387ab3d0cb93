/*
 * Defines the file-type sets and works out where private data and packaged assets live. Private
 * data follows an environment override, then the XDG data folder, then the home folder; assets
 * come from an installed tree beside the executable or else from the source tree. Only
 * app_private_root creates a folder; the other functions just compute paths.
 */
#include "larkspan/base/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "larkspan/base/file_io.hpp"

namespace larkspan {
namespace fs = std::filesystem;

const ExtensionSet SUPPORTED_TEXT = {".txt", ".md"};
const ExtensionSet SUPPORTED_TABLES = {".csv", ".tsv", ".xlsx", ".xlsm"};
const ExtensionSet SAFE_EXTRACT_TABLES = {".xls", ".xlsb"};
const ExtensionSet SUPPORTED_DOCUMENTS = {".docx", ".pdf"};
const ExtensionSet SUPPORTED_IMAGES = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff"};
const ExtensionSet SUPPORTED_DICOM = {".dcm", ".dicom"};
// Built at static initialization from the sets above, so it must stay below them in this file:
// initialization runs in order of definition.
const ExtensionSet ALL_SUPPORTED_INPUTS = [] {
  ExtensionSet all;
  for (const auto* set : {&SUPPORTED_TEXT, &SUPPORTED_TABLES, &SAFE_EXTRACT_TABLES, &SUPPORTED_DOCUMENTS,
                          &SUPPORTED_IMAGES, &SUPPORTED_DICOM}) {
    all.insert(set->begin(), set->end());
  }
  return all;
}();
// Listed by hand: every supported input extension plus .json and .jsonl. A new input type does not
// appear here by itself.
const ExtensionSet RESULT_EXTENSIONS = {".txt",  ".md",  ".csv", ".tsv", ".xls",  ".xlsb", ".xlsm",
                                        ".xlsx", ".docx", ".pdf", ".bmp", ".jpg",  ".jpeg", ".png",
                                        ".tif",  ".tiff", ".dcm", ".dicom", ".json", ".jsonl"};
// Whole file names, not extensions.
const ExtensionSet IGNORED_SYSTEM_FILES = {".DS_Store", "Thumbs.db"};

namespace {

// An unset variable and an empty one look the same to callers, so both lead to the fallback.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_folder() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return fs::current_path();
}

// Linux only, through /proc; an empty path on failure makes package_root skip the installed
// layout.
fs::path executable_folder() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

}  // namespace

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text == "~") return home_folder();
  // Dropping both characters matters: appending "/data" would replace the home folder, while
  // "data" extends it. Forms such as "~name" are returned unchanged.
  if (text.rfind("~/", 0) == 0) return home_folder() / text.substr(2);
  return path;
}

fs::path private_root_location() {
  const std::string override_root = env_or_empty("LARKSPAN_PRIVATE_ROOT");
  // The override is the root itself, with no APP_NAME added. weakly_canonical accepts a path that
  // does not exist yet.
  if (!override_root.empty()) return fs::weakly_canonical(fs::absolute(expand_user(override_root)));
  const std::string xdg = env_or_empty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, so the root never depends on the working directory
  // through it.
  const fs::path data_home = (!xdg.empty() && fs::path(xdg).is_absolute()) ? fs::path(xdg)
                                                                             : home_folder() / ".local" / "share";
  return data_home / std::string(APP_NAME);
}

fs::path app_private_root() {
  const fs::path root = private_root_location();
  ensure_private_directory(root);
  return root;
}

fs::path package_root() {
  static const fs::path root = [] {
    std::error_code error;
    const fs::path exe_dir = executable_folder();
    if (!exe_dir.empty()) {
      // An executable in /opt/app/bin gives /opt/app, then the data folder, then larkspan. It
      // counts only if it contains an assets folder.
      const fs::path installed = exe_dir.parent_path() / LARKSPAN_INSTALL_DATADIR / "larkspan";
      if (fs::is_directory(installed / "assets", error)) return fs::canonical(installed, error);
    }
    // The parent is taken because asset_path appends "assets" itself. The result is cached on
    // first call.
    return fs::weakly_canonical(fs::path(LARKSPAN_SOURCE_ASSET_DIR).parent_path(), error);
  }();
  return root;
}

fs::path asset_path(std::initializer_list<std::string_view> components) {
  fs::path path = package_root() / "assets";
  for (std::string_view component : components) path /= component;
  return path;
}

}  // namespace larkspan
