// An SQLite VFS for a database in the project's private folder whose connection may need
// temporary files (the sorter behind CREATE INDEX, GROUP BY and ORDER BY, temporary tables,
// statement journals). SQLite would put those in the system's temporary folder; this VFS puts
// them in `folder` instead, owner-only and removed as soon as they are open, so a sort that
// outgrows memory writes nothing outside the project. Everything else is the default VFS.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace larkspan {

struct PrivateTempVfsState;

class PrivateTempVfs {
 public:
  // Registers the VFS under a name of its own. Throws std::runtime_error if SQLite refuses.
  explicit PrivateTempVfs(const std::filesystem::path& folder);
  PrivateTempVfs(const PrivateTempVfs&) = delete;
  PrivateTempVfs& operator=(const PrivateTempVfs&) = delete;
  // Unregisters it: every connection opened through it must be closed first.
  ~PrivateTempVfs();

  // For sqlite3_open_v2.
  const char* name() const noexcept;

 private:
  std::unique_ptr<PrivateTempVfsState> state_;
};

}  // namespace larkspan
