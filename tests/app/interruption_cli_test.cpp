// SIGINT and SIGTERM sent to a real `larkspan deidentify` process: the run stops at a safe point,
// publishes nothing half-made and leaves a vault that opens.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "larkspan/project/key_store.hpp"
#include "larkspan/project/workspace.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace larkspan {
namespace {

namespace fs = std::filesystem;

struct Interrupted {
  int exit_status = -1;
  bool signal_sent = false;
  std::string err;
};

// Runs the program with stderr on a pipe (plain progress lines) and sends `signal_number` once a
// line contains `trigger`.
Interrupted run_and_signal(const std::vector<std::string>& arguments, const fs::path& private_root,
                           const std::string& trigger, int signal_number) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = (fs::path(LARKSPAN_BINARY_DIR) / "bin" / "larkspan").string();
  std::vector<std::string> argument_texts = {program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", private_root.string());
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Interrupted result;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  FILE* stream = ::fdopen(pipe_fds[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, stream) > 0) {
    result.err += line;
    if (!result.signal_sent && std::string(line).find(trigger) != std::string::npos) {
      result.signal_sent = ::kill(child, signal_number) == 0;
    }
  }
  std::free(line);
  std::fclose(stream);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class InterruptionCli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      testing::write_file(sources_ / ("note_" + std::to_string(i) + ".txt"),
                          "住院号：ZY" + std::to_string(20240000 + i) + "\nMRN: " + std::to_string(880000 + i) +
                              "\nhttps://example.org/p/" + std::to_string(i) + "\n");
    }
  }

  std::vector<std::string> arguments() const {
    std::vector<std::string> args = {"deidentify", sources_.string(), "--output", output_.string(),
                                     "--types", "PATIENT_ID,URL"};
    // Without a credential store the key cannot be kept, and the vault cannot be reopened below.
    if (!ProjectKeyStore::backend_available()) args.push_back("--no-key-persist");
    return args;
  }

  // No hidden finalizing folder, ever; a delivery only when the run says it published one.
  void expect_output_clean(const Interrupted& run) const {
    std::vector<std::string> names;
    if (fs::exists(output_)) {
      for (const auto& entry : fs::directory_iterator(output_)) names.push_back(entry.path().filename().string());
    }
    for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".finalizing")) << name;
    if (run.exit_status == 130) {
      EXPECT_TRUE(names.empty()) << run.err;
    }
  }

  void expect_vault_opens() const {
    std::vector<fs::path> projects;
    for (const auto& entry : fs::directory_iterator(private_root_ / "projects")) projects.push_back(entry.path());
    ASSERT_EQ(projects.size(), 1u);
    for (const auto& entry : fs::directory_iterator(projects.front())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".larkspan-tmp")) << entry.path();
    }
    if (!ProjectKeyStore::backend_available()) return;
    std::unique_ptr<ProjectWorkspace> workspace;
    EXPECT_NO_THROW(workspace = ProjectWorkspace::open(projects.front()));
    if (workspace) workspace->close();
  }

  testing::TemporaryFolder folder_;
  fs::path sources_ = folder_.path() / "sources";
  fs::path output_ = folder_.path() / "output";
  fs::path private_root_ = folder_.path() / "private";
};

TEST_F(InterruptionCli, SignalDuringTheRunStopsAtTheNextFileAndPublishesNothing) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    fs::remove_all(output_);
    fs::remove_all(private_root_);
    const Interrupted run = run_and_signal(arguments(), private_root_, "Processing file 3/", signal_number);
    ASSERT_TRUE(run.signal_sent) << run.err;
    EXPECT_EQ(run.exit_status, 130) << run.err;
    EXPECT_NE(run.err.find("Interrupted: no delivery was published"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Processing file 40/40"), std::string::npos) << run.err;
    expect_output_clean(run);
    expect_vault_opens();
  }
}

TEST_F(InterruptionCli, SignalWhilePublishingLeavesNoUnfinishedFolder) {
  const Interrupted run = run_and_signal(arguments(), private_root_, "Creating two output items", SIGINT);
  ASSERT_TRUE(run.signal_sent) << run.err;
  // The signal may land after the last safe point; then the delivery is complete and stays.
  EXPECT_TRUE(run.exit_status == 130 || run.exit_status == 0) << run.err;
  expect_output_clean(run);
  expect_vault_opens();
}

// SIGKILL leaves a project that never recorded its state and could never be opened; the next
// run removes it, says so, and keeps its own.
TEST_F(InterruptionCli, AKilledRunsProjectIsRemovedByTheNextRun) {
  const Interrupted killed = run_and_signal(arguments(), private_root_, "Processing file 3/", SIGKILL);
  ASSERT_TRUE(killed.signal_sent) << killed.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(private_root_ / "projects")) {
    left.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(private_root_ / "projects" / left.front() / "run_state.json"));

  fs::remove_all(output_);
  const Interrupted next = run_and_signal(arguments(), private_root_, "never printed", SIGINT);
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(next.err.find("Removed 1 unfinished project(s) left by runs that stopped before they finished: " +
                          left.front()),
            std::string::npos)
      << next.err;
  EXPECT_FALSE(fs::exists(private_root_ / "projects" / left.front()));
  expect_vault_opens();  // exactly one project: the new run's
}

}  // namespace
}  // namespace larkspan
