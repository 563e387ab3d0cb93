// One source file as the inventory listed and hashed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "larkspan/records/enums.hpp"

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
};

}  // namespace larkspan
