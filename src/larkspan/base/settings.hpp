// Fixed settings of the build and the three path functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace larkspan {

inline constexpr std::string_view APP_NAME = "LarkSpan";
inline constexpr std::string_view APP_DISPLAY_NAME = "雀桥 LarkSpan";
inline constexpr std::string_view APP_VERSION = "1.0.12";
inline constexpr int VAULT_FORMAT_VERSION = 2;
inline constexpr std::string_view RULE_PACK_VERSION = "2027.01.4";
inline constexpr std::string_view MODEL_PACK_VERSION = "larkspan-multilingual-pii-int8-2027.01.2";

inline constexpr std::uint64_t MAX_SINGLE_FILE_BYTES = 21474836480ULL;       // 20 GiB
inline constexpr std::uint64_t MAX_ARCHIVE_EXPANDED_BYTES = 4294967296ULL;   // 4 GiB
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 200000000ULL;
inline constexpr int MAX_PDF_PAGES = 10000;

using ExtensionSet = std::set<std::string, std::less<>>;

extern const ExtensionSet SUPPORTED_TEXT;
extern const ExtensionSet SUPPORTED_TABLES;
extern const ExtensionSet SAFE_EXTRACT_TABLES;
extern const ExtensionSet SUPPORTED_DOCUMENTS;
extern const ExtensionSet SUPPORTED_IMAGES;
extern const ExtensionSet SUPPORTED_DICOM;
extern const ExtensionSet ALL_SUPPORTED_INPUTS;
extern const ExtensionSet RESULT_EXTENSIONS;
extern const ExtensionSet IGNORED_SYSTEM_FILES;  // whole file names, case-sensitive

// Root of all private per-user state. LARKSPAN_PRIVATE_ROOT (when set and not empty) wins,
// with a leading "~" expanded; otherwise $XDG_DATA_HOME/LarkSpan (default
// ~/.local/share/LarkSpan). Created if missing, owner-only (0700).
// Throws std::filesystem::filesystem_error when the folder cannot be created.
std::filesystem::path app_private_root();
// Where app_private_root() is, without creating anything.
std::filesystem::path private_root_location();

// Folder of the application package: the one holding "assets". An installed copy finds it
// beside its binary (<prefix>/share/larkspan); a build tree uses the source tree's.
std::filesystem::path package_root();

// package_root()/"assets"/components...
std::filesystem::path asset_path(std::initializer_list<std::string_view> components = {});

// "~" or "~/..." expanded to the home folder; anything else unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

}  // namespace larkspan
