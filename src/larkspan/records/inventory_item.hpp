// One source file as the inventory listed and hashed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/records/enums.hpp"
#include "larkspan/records/issue_code.hpp"

namespace larkspan {

struct InventoryItem {
  std::filesystem::path source_path;
  std::string source_file_id;
  std::string source_hash;
  std::uint64_t size_bytes;
  FileKind kind;
  std::string extension;
  bool is_symlink = false;
  bool ignored = false;
  // Set when the entry could not be read at all (no permission, not a regular file): it is
  // listed and excluded with this issue, and the run goes on.
  std::optional<IssueCode> refusal{};
};

}  // namespace larkspan
