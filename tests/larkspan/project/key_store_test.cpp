/*
 * Checks that project keys are kept in the Secret Service and nowhere else, and that its absence
 * is reported quickly and in one form. The first group breaks the session bus in four ways through
 * environment variables and passes each to expect_unavailable. The DPAPI test reaches the Windows
 * methods through a subclass. The last group stores, loads and plants entries in a throwaway
 * keyring, and is skipped unless an environment variable marks that keyring as present. Nearly
 * every test ends by checking that the store's folder is still empty.
 */
#include "larkspan/project/key_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "larkspan/base/base64.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that the daemon
// inherits the test's environment.
extern char** environ;

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::write_file;


ProjectKey random_key() {
  const std::vector<unsigned char> bytes = secure_random_bytes(32);
  ProjectKey key{};
  // The copy is not bounds-checked, so ProjectKey must hold at least the 32 bytes drawn above.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Fresh per test, so runs never see each other's entries.
std::string random_project_id() { return "LK-PROJ-" + base64_encode(secure_random_bytes(9)).substr(0, 12); }

// The using-declarations make the DPAPI methods public here, so a test can call them directly
// instead of through store and load. The constructors are inherited unchanged.
class ExposedKeyStore : public ProjectKeyStore {
 public:
  using ProjectKeyStore::_load_windows_dpapi;
  using ProjectKeyStore::_store_windows_dpapi;
  using ProjectKeyStore::ProjectKeyStore;
};

// Every way of having no Secret Service must fail at once with the same message and write
// nothing.
void expect_unavailable(const fs::path& folder) {
  // The folder must be empty on entry, because its emptiness is the proof at the end that nothing
  // was written. Callers that need a socket or a configuration file therefore pass a separate
  // subfolder.
  const ProjectKeyStore store(folder);
  // A steady clock, so that an adjustment of the system time cannot spoil the measurement, which
  // covers both calls together.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::error_of<VaultError>([&] { store.store("LK-PROJ-UNAVAILABLE0", random_key()); }),
            "OS credential backend is unavailable");
  EXPECT_EQ(testing::error_of<VaultError>([&] { store.load("LK-PROJ-UNAVAILABLE0"); }), "OS credential backend is unavailable");
  // Generous against a loaded machine, far below the point where a blocking call would hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ProjectKeyStoreUnavailable, NoSessionBus) {
  TemporaryFolder folder;
  // Three ways to a bus have to be closed. Without an address, clients try a socket named "bus" in
  // the runtime folder, here an empty one, and then may launch a bus through the display.
  ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnvironment no_runtime_bus("XDG_RUNTIME_DIR", folder.path().string());
  ScopedEnvironment no_display("DISPLAY", std::nullopt);
  expect_unavailable(folder.path());
}

TEST(ProjectKeyStoreUnavailable, BusAddressWithoutBus) {
  TemporaryFolder folder;
  // The address is well formed but nothing is there, so the connection itself fails.
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-such-socket").string());
  expect_unavailable(folder.path());
}

TEST(ProjectKeyStoreUnavailable, BusThatNeverAnswers) {
  TemporaryFolder folder;
  const fs::path socket_path = folder.path() / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy below does not check its target. The strict comparison leaves room for the terminating
  // zero.
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Nothing ever calls accept. The kernel still completes the connection from its backlog, so a
  // client connects, sends its greeting and waits for an answer that does not come; a limit on the
  // waiting has to end the call.
  ASSERT_EQ(::listen(listener, 8), 0);
  // The socket lies in the outer folder, which is therefore not empty.
  const fs::path store_folder = folder.path() / "project";
  fs::create_directory(store_folder);
  {
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
    expect_unavailable(store_folder);
  }
  ::close(listener);
}

// A private bus with no Secret Service on it and none to activate.
class BareBus {
 public:
  // Writes a configuration, starts dbus-daemon on a socket in the given folder and waits for that
  // socket to appear. Failure is not thrown: running() tells whether the bus can be used. No
  // service folder is configured, so a request for the Secret Service finds nothing to start.
  explicit BareBus(const fs::path& folder) : socket_(folder / "bus") {
    const fs::path config = folder / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
                   socket_.string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n");
    // A named variable, because the argument array points into it and it has to live until the
    // spawn call returns.
    const std::string config_argument = "--config-file=" + config.string();
    // With --nofork the daemon stays the direct child, so pid_ is the process that the destructor
    // stops and waits for.
    char* arguments[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_argument.c_str()),
                         const_cast<char*>("--nofork"), nullptr};
    // The pid is unspecified after a failed spawn, hence the reset to -1.
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, arguments, environ) != 0) pid_ = -1;
    // Polls at most 100 times 50 ms, about 5 seconds, and stops as soon as the socket file exists.
    for (int i = 0; pid_ > 0 && i < 100 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A copy would signal and wait for the same process a second time.
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  ~BareBus() {
    // The guard matters: kill with pid -1 would signal every process the user may signal. The wait
    // afterwards keeps the child from staying behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

TEST(ProjectKeyStoreUnavailable, BusWithoutSecretService) {
  TemporaryFolder folder;
  // Declared after the folder, so the daemon is stopped before the folder with its socket is
  // removed.
  BareBus bus(folder.path());
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started here";
  const fs::path store_folder = folder.path() / "project";
  fs::create_directory(store_folder);
  ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  expect_unavailable(store_folder);
}

TEST(ProjectKeyStoreDpapi, RefusedOffWindows) {
  TemporaryFolder folder;
  const ExposedKeyStore store(folder.path());
  // The refusal has to come before any file is created, as the check of the folder below shows.
  EXPECT_EQ(testing::error_of<VaultError>([&] { store._store_windows_dpapi("LK-PROJ-DPAPI0000000", random_key()); }),
            "DPAPI is only available on Windows");
  EXPECT_EQ(testing::error_of<VaultError>([&] { store._load_windows_dpapi("LK-PROJ-DPAPI0000000"); }),
            "DPAPI is only available on Windows");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The tests below talk to a real Secret Service: the throwaway keyring that
// scripts/with-test-keyring.sh starts (./test.sh runs every test under it).
class ProjectKeyStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The null test comes first because a std::string cannot be built from a null pointer. A skip
    // in SetUp keeps the test body from running.
    const char* marker = std::getenv("LARKSPAN_TEST_KEYRING");
    if (marker == nullptr || std::string(marker) != "1") {
      GTEST_SKIP() << "needs the throwaway Secret Service: run under scripts/with-test-keyring.sh (./test.sh does)";
    }
  }

  // Plants an entry the way another writer of the same credential would.
  static void plant_entry(const std::string& project_id, const std::string& secret) {
    // The flag leaves the schema name out of the match, so an entry is found by its two
    // attributes, service and username, whoever wrote it. The entry with the null name ends the
    // attribute list.
    static const SecretSchema schema = {"io.larkspan.project",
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
    GError* error = nullptr;
    // The variable arguments are name and value pairs closed by a null pointer; leaving that out
    // would make the call read past them. The project id serves as the username.
    secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "planted", secret.c_str(), nullptr, &error,
                               "service", "io.larkspan.project", "username", project_id.c_str(), nullptr);
    // The message is evaluated just on failure, so a null error is not dereferenced. A failed
    // assertion leaves this helper, not the calling test.
    ASSERT_EQ(error, nullptr) << error->message;
  }

  TemporaryFolder folder_;
};

TEST_F(ProjectKeyStoreKeyring, StoresAndLoadsTheKeyWithoutWritingFiles) {
  const ProjectKeyStore store(folder_.path());
  const std::string project_id = random_project_id();
  const ProjectKey first = random_key();
  store.store(project_id, first);
  EXPECT_EQ(store.load(project_id), first);

  const ProjectKey second = random_key();
  // Storing under an id already in use replaces the key.
  store.store(project_id, second);
  EXPECT_EQ(store.load(project_id), second);
  // Found from a store with a different folder: the project id identifies the entry, not the
  // folder.
  EXPECT_EQ(ProjectKeyStore(folder_.path() / "elsewhere").load(project_id), second);
  EXPECT_EQ(testing::error_of<VaultError>([&] { store.load(random_project_id()); }), "project key not found");
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(ProjectKeyStoreKeyring, MalformedEntriesAreRefused) {
  // Lengths 31 and 33 sit on both sides of the required 32. Text that is not Base64 is reported as
  // a wrong length too, not as a decoding error.
  const struct {
    const char* name;
    std::string secret;
    std::string message;
  } cases[] = {
      {"empty", "", "project key not found"},
      {"31 bytes", base64_encode(std::vector<unsigned char>(31, 0x11)), "stored project key has invalid length"},
      {"33 bytes", base64_encode(std::vector<unsigned char>(33, 0x11)), "stored project key has invalid length"},
      {"not Base64", "this is not a Base64 key, not at all!!!!!!!", "stored project key has invalid length"},
  };
  const ProjectKeyStore store(folder_.path());
  for (const auto& entry : cases) {
    // A fresh id per case, so an entry planted earlier cannot answer for a later one.
    const std::string project_id = random_project_id();
    plant_entry(project_id, entry.secret);
    EXPECT_EQ(testing::error_of<VaultError>([&] { store.load(project_id); }), entry.message) << entry.name;
  }
}

}  // namespace
}  // namespace larkspan
