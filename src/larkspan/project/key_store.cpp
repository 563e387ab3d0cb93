/*
 * Keeps a project's key as Base64 text in the operating system's credential store, with a
 * DPAPI-encrypted file in the project folder as the fallback on Windows. The platform is chosen at
 * compile time: each branch defines the same four functions to probe, set, get and clear a
 * credential, and the ProjectKeyStore methods are written against those. Each operation probes the
 * store first; a failure then leads to the DPAPI file on Windows and to a VaultError elsewhere,
 * except in forget, which returns false. In the libsecret branch an operation builds its private
 * context, then its deadline, then the shared session, and they are torn down in reverse.
 */
#include "larkspan/project/key_store.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "larkspan/base/base64.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/secret_bytes.hpp"

#ifdef _WIN32
#include <dpapi.h>
#include <wincred.h>
#include <windows.h>
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "crypt32.lib")
#include <fstream>
#include <iterator>
#else
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#endif

namespace larkspan {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Tested with a plain if, so the code behind it is compiled on every platform; that is why the
// DPAPI methods also need definitions outside Windows.
constexpr bool HAS_DPAPI_FALLBACK = true;
#else
constexpr bool HAS_DPAPI_FALLBACK = false;
#endif

// The credential store's own failure text, reported after our fixed prefix.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#ifdef _WIN32

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text returns early.
  // Otherwise the first call only measures and the second fills the buffer; with explicit lengths
  // no terminator is counted.
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Generic credentials are keyed by one target name; the user name alone would collide across
// services.
std::wstring target_name(std::string_view user) { return widen(user) + L"@" + widen(ProjectKeyStore::service_name); }

// On Windows the system category takes the number as a Win32 error code, so GetLastError values
// can be passed as they are.
std::string windows_error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// The credential API is part of Windows, so there is nothing to probe. The DPAPI file is therefore
// used only after a credential call fails or a read finds no entry or an empty one.
bool credential_backend_available() { return true; }

void set_credential(std::string_view user, const std::string& secret) {
  // CREDENTIALW holds plain pointers to writable text, so both strings need names and must live
  // until CredWriteW returns.
  std::wstring target = target_name(user);
  std::wstring user_name = widen(user);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user_name.data();
  // The size is in bytes and leaves out the terminator; get_credential rebuilds the text from this
  // size, not from a terminator.
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // The entry outlasts the logon session and stays on this machine; it does not roam with the
  // user's profile.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) throw CredentialError(windows_error_text(GetLastError()));
}

std::optional<std::string> get_credential(std::string_view user) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target_name(user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    // A missing entry is an answer, not a failure: the caller gets nullopt, while any other code
    // throws.
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    throw CredentialError(windows_error_text(code));
  }
  std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  // The system's buffer is wiped before it is released, so the encoded key does not linger in
  // freed memory. The returned copy is the caller's to wipe.
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return secret;
}

void clear_credential(std::string_view user) {
  // An entry that is already gone counts as cleared, so clearing twice succeeds.
  if (!CredDeleteW(target_name(user).c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
    throw CredentialError(windows_error_text(GetLastError()));
  }
}

#else

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
// A local bus answers a connection at once; starting an activatable Secret Service may take a
// while on a cold machine; an operation may wait for the user to answer an unlock prompt.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);
constexpr auto ACTIVATION_TIMEOUT = std::chrono::seconds(15);
constexpr auto OPERATION_TIMEOUT = std::chrono::seconds(120);

// With DONT_MATCH_NAME a search compares only the attributes, not the schema name. The null name
// ends the attribute list, and both attributes must match what entry_attributes builds.
const SecretSchema KEY_SCHEMA = {"io.larkspan.project",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPointer = std::unique_ptr<T, GObjectUnref<T>>;

// unique_ptr calls its deleter only for a non-null pointer, so the functions below can wrap their
// GError at once, whether or not one was set.
struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};

// Cancels its GCancellable when the deadline passes, so that no D-Bus exchange blocks forever.
class Deadline {
 public:
  // The watcher thread sleeps until the destructor sets done_ or the time runs out, and cancels
  // only in the second case. The predicate covers a false wake-up and also a destructor that ran
  // before the wait began.
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watcher_([this, timeout] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      // The flag is changed under the mutex, so the change cannot fall between the watcher's check
      // and its sleep and leave the join waiting for the whole timeout.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    // The thread uses the other members, so it must have ended before they are destroyed.
    watcher_.join();
  }
  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  GObjectPointer<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  // Declared last because members are initialised in declaration order: the thread starts only
  // once the cancellable, mutex, condition and flag exist.
  std::thread watcher_;
};

// Runs D-Bus work with its own main context, so that replies and signals are dispatched here
// and never to a default context nobody iterates on a worker thread.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  ~PrivateContext() {
    // Handles what is still pending without blocking, before the context goes away.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // GLib requires the pop on the thread that pushed, in reverse order of pushing, so instances
    // belong on the stack of the thread doing the work.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

// The session bus as the environment names it. No address means no session: GLib's own
// fallback would try to auto-launch a bus, which can hang or spawn processes.
std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address in the environment wins, and an empty one counts as unset. Otherwise the usual
  // socket is tried: XDG_RUNTIME_DIR=/run/user/1000 gives unix:path=/run/user/1000/bus, provided
  // that a socket stands there.
  if (address != nullptr && *address != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Commas and semicolons separate parts of a D-Bus address, so the path must be escaped. GLib
  // allocates the result, which is freed once copied.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// A private connection for the probe, closed right after it.
class SessionConnection {
 public:
  SessionConnection() = default;
  SessionConnection(const SessionConnection&) = delete;
  SessionConnection& operator=(const SessionConnection&) = delete;
  ~SessionConnection() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  // False when there is no session bus or it does not answer before the deadline.
  bool open(GCancellable* cancellable) {
    const std::optional<std::string> address = session_bus_address();
    if (!address) return false;
    GError* error = nullptr;
    // A message bus expects a client to authenticate and then introduce itself before other calls;
    // the two flags make GLib do both as part of opening.
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error));
    ErrorPointer owned(error);
    return connection_ != nullptr;
  }

  // True when a Secret Service answers, starting an activatable one if need be.
  bool secret_service_answers() {
    GError* error = nullptr;
    // Any reply to Ping will do; a null one covers error, timeout and a name that nobody owns or
    // can start. No flag forbids auto-start, so the bus may launch the service. The call takes its
    // limit as a number, 15 s passed as 15000 ms, instead of a cancellable.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), SECRETS_BUS_NAME, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ACTIVATION_TIMEOUT).count()), nullptr,
        &error);
    ErrorPointer owned(error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GObjectPointer<GDBusConnection> connection_;
};

// libsecret talks through the process-wide session connection, which it keeps for later calls.
// It is made not to end the process should the bus go away; the probe before every operation
// still follows the environment.
class SharedSession {
 public:
  explicit SharedSession(GCancellable* cancellable) {
    GError* error = nullptr;
    // GLib hands out one shared connection per process. This object owns just a reference to it,
    // so its destructor drops that reference and does not close the connection.
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error));
    ErrorPointer owned(error);
    if (!connection_) throw CredentialError(owned ? owned->message : "the session bus does not answer");
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  }
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

 private:
  GObjectPointer<GDBusConnection> connection_;
};

std::unique_ptr<GHashTable, HashTableUnref> entry_attributes(const std::string& user) {
  // The table frees its keys and values with g_free, so literals and borrowed text must be
  // inserted as GLib copies.
  std::unique_ptr<GHashTable, HashTableUnref> attributes(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"),
                      g_strndup(ProjectKeyStore::service_name.data(), ProjectKeyStore::service_name.size()));
  g_hash_table_insert(attributes.get(), g_strdup("username"), g_strdup(user.c_str()));
  return attributes;
}

bool credential_backend_available() {
  // An address must exist before GLib is asked for the shared connection: without one GLib
  // would try to auto-launch a bus.
  PrivateContext context;
  SessionConnection connection;
  {
    // The inner scope ends this deadline before the ping starts. Connecting has 3 s and the ping
    // its own 15 s, so a slow service start is not cut off by the short limit.
    Deadline deadline(CONNECT_TIMEOUT);
    if (!connection.open(deadline.cancellable())) return false;
  }
  return connection.secret_service_answers();
}

void set_credential(std::string_view user_view, const std::string& secret) {
  const std::string user(user_view);
  const std::string label = "LarkSpan project key " + user;
  // Declared before the deadline and the session so that it is destroyed last, after they have let
  // go of their GLib objects.
  PrivateContext context;
  Deadline deadline(OPERATION_TIMEOUT);
  SharedSession session(deadline.cancellable());
  GError* error = nullptr;
  // The temporary attribute table lives until the end of the whole call expression, which is as
  // long as this synchronous call needs it.
  const gboolean stored =
      secret_password_storev_sync(&KEY_SCHEMA, entry_attributes(user).get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  secret.c_str(), deadline.cancellable(), &error);
  ErrorPointer owned(error);
  if (!stored) throw CredentialError(owned ? owned->message : "the Secret Service refused the entry");
}

std::optional<std::string> get_credential(std::string_view user_view) {
  const std::string user(user_view);
  PrivateContext context;
  Deadline deadline(OPERATION_TIMEOUT);
  SharedSession session(deadline.cancellable());
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookupv_sync(&KEY_SCHEMA, entry_attributes(user).get(), deadline.cancellable(), &error);
  ErrorPointer owned(error);
  // The error is tested before the pointer, because a null secret means two things: with an error
  // the lookup failed, without one there is no such entry.
  if (owned) throw CredentialError(owned->message);
  if (secret == nullptr) return std::nullopt;
  std::string text(secret);
  // Wipes as it frees.
  secret_password_free(secret);
  return text;
}

void clear_credential(std::string_view user_view) {
  const std::string user(user_view);
  PrivateContext context;
  Deadline deadline(OPERATION_TIMEOUT);
  SharedSession session(deadline.cancellable());
  GError* error = nullptr;
  // The result is ignored because false is also returned when nothing matched. Only a set error is
  // a failure, so clearing an absent entry succeeds, as in the Windows branch.
  secret_password_clearv_sync(&KEY_SCHEMA, entry_attributes(user).get(), deadline.cancellable(), &error);
  ErrorPointer owned(error);
  if (owned) throw CredentialError(owned->message);
}

#endif

}  // namespace

ProjectKeyStore::ProjectKeyStore(fs::path project_folder) : project_folder_(std::move(project_folder)) {}

// The file sits beside the project's data and is named after the identifier: "p1" gives p1.dpapi.
// Store, load and forget all go through here, so they agree on the place.
fs::path ProjectKeyStore::_dpapi_path(std::string_view project_id) const {
  return project_folder_ / (std::string(project_id) + ".dpapi");
}

// On Windows both an unavailable store and a failed write end in the DPAPI file; elsewhere each
// throws a VaultError, so a normal return means the key was written somewhere.
void ProjectKeyStore::store(std::string_view project_id, const ProjectKey& key) const {
  if (!credential_backend_available()) {
    if (HAS_DPAPI_FALLBACK) return _store_windows_dpapi(project_id, key);
    throw VaultError("OS credential backend is unavailable");
  }
  // The key is encoded because its bytes may include zeros, and the libsecret branch passes the
  // secret as a C string, which would end at the first one.
  std::string encoded = base64_encode(key);
  WipeOnExit wipe_encoded(encoded);
  try {
    set_credential(project_id, encoded);
  } catch (const CredentialError& error) {
    if (HAS_DPAPI_FALLBACK) return _store_windows_dpapi(project_id, key);
    throw VaultError(std::string("unable to store project key in OS credential store: ") + error.what());
  }
}

// The result speaks only for the credential store: true when it could be reached and holds no
// entry afterwards, even if there was none before. The DPAPI file is removed first, whatever the
// store does, and a failure to remove it is not reported.
bool ProjectKeyStore::forget(std::string_view project_id) const {
  std::error_code ignored;
  fs::remove(_dpapi_path(project_id), ignored);
  if (!credential_backend_available()) return false;
  try {
    clear_credential(project_id);
  } catch (const CredentialError&) {
    return false;
  }
  return true;
}

// Three cases lead to the DPAPI file on Windows: no backend, a failed read, and a missing or empty
// entry. These are also the cases in which store may have written there, apart from an entry that
// was lost later.
ProjectKey ProjectKeyStore::load(std::string_view project_id) const {
  if (!credential_backend_available()) {
    if (HAS_DPAPI_FALLBACK) return _load_windows_dpapi(project_id);
    throw VaultError("OS credential backend is unavailable");
  }
  std::optional<std::string> encoded;
  try {
    encoded = get_credential(project_id);
  } catch (const CredentialError& error) {
    if (HAS_DPAPI_FALLBACK) return _load_windows_dpapi(project_id);
    throw VaultError(std::string("unable to read project key from OS credential store: ") + error.what());
  }
  if (!encoded || encoded->empty()) {
    if (HAS_DPAPI_FALLBACK) return _load_windows_dpapi(project_id);
    throw VaultError("project key not found");
  }
  // Set up only after the checks above, since it needs an existing string to refer to.
  WipeOnExit wipe_encoded(*encoded);
  // Text that is not Base64 decodes to nothing, which has the wrong length too.
  std::vector<unsigned char> decoded = base64_decode(*encoded).value_or(std::vector<unsigned char>());
  WipeOnExit wipe_decoded(decoded);
  ProjectKey key{};
  // The length must match before copying, because the copy runs to the end of the decoded bytes
  // and a longer value would write past the key. A damaged entry is an error even on Windows; the
  // DPAPI file is not tried.
  if (decoded.size() != key.size()) throw VaultError("stored project key has invalid length");
  std::copy(decoded.begin(), decoded.end(), key.begin());
  return key;
}

void ProjectKeyStore::_store_windows_dpapi(std::string_view project_id, const ProjectKey& key) const {
  if (!HAS_DPAPI_FALLBACK) throw VaultError("DPAPI is only available on Windows");
  const std::vector<unsigned char> blob = _windows_crypt_protect(key);
  // The encrypted bytes may contain zeros, so they are passed with an explicit length. The mode
  // asks for a file only its owner can read and write.
  atomic_write_bytes(_dpapi_path(project_id), std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                     0600);
}

ProjectKey ProjectKeyStore::_load_windows_dpapi(std::string_view project_id) const {
  if (!HAS_DPAPI_FALLBACK) throw VaultError("DPAPI is only available on Windows");
  const fs::path path = _dpapi_path(project_id);
  // load comes here after the credential store gave nothing, so on Windows this message means the
  // key was found in neither place.
  if (!fs::exists(path)) throw VaultError("DPAPI project key not found");
  std::vector<unsigned char> blob;
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators deliver raw bytes; formatted reading would skip those that look like
  // white space.
  blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set and ends here as a system_error, not
  // later as a decryption failure.
  if (!in.good() && !in.eof()) throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
#endif
  std::vector<unsigned char> plain = _windows_crypt_unprotect(blob);
  WipeOnExit wipe_plain(plain);
  ProjectKey key{};
  // The same rule as in load: the size is checked first because the copy is bounded by the source,
  // not by the key.
  if (plain.size() != key.size()) throw VaultError("DPAPI project key has invalid length");
  std::copy(plain.begin(), plain.end(), key.begin());
  return key;
}

#ifdef _WIN32

// With flags 0 the data is bound to the current Windows user, so another account cannot normally
// decrypt the file. The const_cast only satisfies the structure's type; the input is read, not
// changed.
std::vector<unsigned char> ProjectKeyStore::_windows_crypt_protect(std::span<const unsigned char> data) {
  DATA_BLOB input{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB output{};
  if (!CryptProtectData(&input, L"LarkSpan project key", nullptr, nullptr, nullptr, 0, &output)) {
    throw VaultError("Windows DPAPI encryption failed");
  }
  std::vector<unsigned char> blob(output.pbData, output.pbData + output.cbData);
  // Windows allocates the output, so it is copied into a vector and released with LocalFree.
  LocalFree(output.pbData);
  return blob;
}

std::vector<unsigned char> ProjectKeyStore::_windows_crypt_unprotect(std::span<const unsigned char> blob) {
  DATA_BLOB input{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
    throw VaultError("Windows DPAPI decryption failed");
  }
  std::vector<unsigned char> plain(output.pbData, output.pbData + output.cbData);
  // Unlike the output of encryption, this buffer holds the plain key and is wiped before release.
  // The returned copy is wiped by _load_windows_dpapi.
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return plain;
}

#else

// Present so that the calls in the shared code link outside Windows. The HAS_DPAPI_FALLBACK tests
// stop store and load before they get this far.
std::vector<unsigned char> ProjectKeyStore::_windows_crypt_protect(std::span<const unsigned char>) {
  throw VaultError("DPAPI is only available on Windows");
}

std::vector<unsigned char> ProjectKeyStore::_windows_crypt_unprotect(std::span<const unsigned char>) {
  throw VaultError("DPAPI is only available on Windows");
}

#endif

// Probes afresh on each call, so the answer can change while the program runs. Outside Windows it
// may block for both probe timeouts and may start the Secret Service.
bool ProjectKeyStore::backend_available() { return credential_backend_available(); }

}  // namespace larkspan
