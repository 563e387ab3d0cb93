// Keeps each project's 32-byte key outside the project folder, in the operating system's
// credential store, so that the private folder alone never opens a vault. On Windows a key
// that the credential store cannot take is kept in a file protected by DPAPI for the current
// user; elsewhere there is no fallback and the key is never written in plain form.
//
// Credential entry: service "io.larkspan.project", user name the project identifier, secret the
// key in padded standard Base64. On Linux the store is a Secret Service reached over the D-Bus
// session bus (attributes "service" and "username"); every D-Bus exchange has a deadline, so a
// missing or silent service fails instead of blocking.
//
// Every failure is a VaultError; no message carries the key. Stateless apart from the folder:
// usable from any one thread at a time.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "larkspan/project/trace_factory.hpp"

namespace larkspan {

class ProjectKeyStore {
 public:
  static constexpr std::string_view service_name = "io.larkspan.project";

  // True when the OS credential store answers (bounded waits; never prompts). On Windows the
  // credential manager is always there.
  static bool backend_available();

  // `project_folder` is the project's private folder; it only ever holds the DPAPI file.
  explicit ProjectKeyStore(std::filesystem::path project_folder);

  // Throws VaultError "OS credential backend is unavailable" or "unable to store project key in
  // OS credential store: {reason}" (on Windows both fall back to the DPAPI file, whose own
  // failure is "Windows DPAPI encryption failed").
  void store(std::string_view project_id, const ProjectKey& key) const;
  // Throws VaultError "OS credential backend is unavailable", "unable to read project key from
  // OS credential store: {reason}", "project key not found" (on Windows these three read the
  // DPAPI file instead) or "stored project key has invalid length".
  ProjectKey load(std::string_view project_id) const;
  // Removes the project's key wherever it is stored; true when the store answered (a key that
  // was never stored counts as removed). Never throws for the store's own failures.
  bool forget(std::string_view project_id) const;

 protected:
  std::filesystem::path _dpapi_path(std::string_view project_id) const;
  // Off Windows both throw VaultError "DPAPI is only available on Windows" and touch nothing.
  void _store_windows_dpapi(std::string_view project_id, const ProjectKey& key) const;
  ProjectKey _load_windows_dpapi(std::string_view project_id) const;

 private:
  static std::vector<unsigned char> _windows_crypt_protect(std::span<const unsigned char> data);
  static std::vector<unsigned char> _windows_crypt_unprotect(std::span<const unsigned char> blob);

  std::filesystem::path project_folder_;
};

}  // namespace larkspan
