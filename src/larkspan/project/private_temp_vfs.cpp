#include "larkspan/project/private_temp_vfs.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace larkspan {

// `vfs` comes first, so SQLite's pointer to it is a pointer to the whole state.
struct PrivateTempVfsState {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string folder;
  std::string name;
};

namespace {

std::atomic<unsigned long long> next_instance{0};

int open_in_folder(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const auto* state = reinterpret_cast<const PrivateTempVfsState*>(vfs);
  if (name != nullptr) return state->base->xOpen(state->base, name, file, flags, out_flags);
  // The default VFS keeps a pointer to the name it opened, as it does for its own temporary
  // names; a per-thread buffer stays valid after the call, as its stack buffer does for it.
  thread_local char path[4096];
  unsigned char random[12];
  state->base->xRandomness(state->base, sizeof random, reinterpret_cast<char*>(random));
  int length = std::snprintf(path, sizeof path, "%s/.sqlite-temp-", state->folder.c_str());
  if (length < 0 || static_cast<std::size_t>(length) + 2 * sizeof random + 1 > sizeof path) return SQLITE_CANTOPEN;
  for (const unsigned char byte : random) {
    length += std::snprintf(path + length, sizeof path - static_cast<std::size_t>(length), "%02x", byte);
  }
  // Owner-only and unlinked at once by the default VFS; exclusive, so no existing file is used.
  return state->base->xOpen(state->base, path, file,
                            flags | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE,
                            out_flags);
}

}  // namespace

PrivateTempVfs::PrivateTempVfs(const std::filesystem::path& folder) : state_(std::make_unique<PrivateTempVfsState>()) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw std::runtime_error("SQLite has no default VFS");
  state_->base = base;
  state_->folder = std::filesystem::absolute(folder).string();
  state_->name = "larkspan-private-temp-" + std::to_string(next_instance.fetch_add(1));
  // The default VFS's own methods, which read only its own application data.
  state_->vfs = *base;
  state_->vfs.pNext = nullptr;
  state_->vfs.zName = state_->name.c_str();
  state_->vfs.xOpen = open_in_folder;
  if (sqlite3_vfs_register(&state_->vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the temp VFS");
}

PrivateTempVfs::~PrivateTempVfs() { sqlite3_vfs_unregister(&state_->vfs); }

const char* PrivateTempVfs::name() const noexcept { return state_->name.c_str(); }

}  // namespace larkspan
