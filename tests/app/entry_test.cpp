/*
 * Starts the built larkspan binary through the shell and checks its exit code, its stderr text
 * and, where one is asked for, its JSON report. Each test makes its own temporary folder and
 * passes it to run_program as scratch space. A report path travels in through an environment
 * variable, and the test reads the file only after the run has ended. Exit code 1 marks a mode
 * that ran and failed, 64 a usage error.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status;
  std::string stderr_text;
};

// Runs the built program with a clean display-free environment plus `environment`.
ProgramRun run_program(const std::string& arguments, const std::string& environment, const fs::path& scratch) {
  const fs::path err = scratch / "stderr.txt";
  // `environment` goes into the shell command as it stands, so callers quote their own values. It
  // follows LARKSPAN_PRIVATE_ROOT, so env would let it override that setting.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY LARKSPAN_PRIVATE_ROOT='" +
                              (scratch / "private").string() + "' " + environment + " '" +
                              (fs::path(LARKSPAN_BINARY_DIR) / "bin" / "larkspan").string() + "' " + arguments +
                              " 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  // A raw wait status of 256 becomes exit code 1. A shell that did not exit normally gives -1,
  // which no test expects.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_file(err)};
}

TEST(Entry, SelfTestReportsAnHonestFailureIntoANewFolder) {
  testing::TemporaryFolder tmp;
  const fs::path report = tmp.path() / "new" / "folder" / "report.json";
  const ProgramRun run = run_program("--self-test", "LARKSPAN_SELF_TEST_REPORT='" + report.string() + "'", tmp.path());
  EXPECT_EQ(run.status, 1);
  const std::string text = testing::read_file(report);
  // Stops here on a short file, because size() - 2 would wrap around and substr would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["schema"], "io.larkspan.packaged-self-test/1");
  EXPECT_EQ(parsed["status"], "FAIL");
  EXPECT_TRUE(parsed["checks"].empty());
  EXPECT_FALSE(parsed.contains("application_version"));
  EXPECT_NE(parsed["error"].get<std::string>().find("not part of this build"), std::string::npos);
  EXPECT_EQ(text, parsed.dump(2) + "\n");  // sorted keys, two-space indent
}

TEST(Entry, SelfTestWinsWhereverItStands) {
  testing::TemporaryFolder tmp;
  const fs::path report = tmp.path() / "r.json";
  for (const std::string arguments : {"--ui-smoke-test --self-test", "--self-test --ui-smoke-test", "x y --self-test"}) {
    // Removes the previous round's report, so the exists check proves that this argument order
    // wrote one. On the first round there is nothing to remove, which is no error.
    fs::remove(report);
    const ProgramRun run = run_program(arguments, "LARKSPAN_SELF_TEST_REPORT='" + report.string() + "'", tmp.path());
    EXPECT_EQ(run.status, 1) << arguments;
    EXPECT_TRUE(fs::exists(report)) << arguments;
  }
}

TEST(Entry, EmptyReportVariableWritesNothing) {
  testing::TemporaryFolder tmp;
  // `NAME=` sets the variable to an empty string, which is not the same as leaving it unset.
  const ProgramRun run = run_program("--self-test", "LARKSPAN_SELF_TEST_REPORT=", tmp.path());
  EXPECT_EQ(run.status, 1);
  // stderr.txt comes from the shell redirection in run_program and private from the root it sets;
  // any other name would be a stray report.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_TRUE(entry.path().filename() == "stderr.txt" || entry.path().filename() == "private") << entry.path();
  }
}

TEST(Entry, OtherLetterCaseIsNoTestButAUsageError) {
  testing::TemporaryFolder tmp;
  const ProgramRun run = run_program("--SELF-TEST", "", tmp.path());
  EXPECT_EQ(run.status, 64);
  EXPECT_NE(run.stderr_text.find("unknown option: --SELF-TEST"), std::string::npos) << run.stderr_text;
}

TEST(Entry, NoArgumentOpensTheWindow) {
  testing::TemporaryFolder tmp;
  const ProgramRun run = run_program("", "", tmp.path());
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.stderr_text.rfind("LarkSpan UI could not start: ", 0), 0u) << run.stderr_text;
}

TEST(Entry, UiSmokeTestFailsHonestlyWithoutTheWindowLibrary) {
  testing::TemporaryFolder tmp;
  const fs::path report = tmp.path() / "ui.json";
  const ProgramRun run = run_program("--ui-smoke-test", "LARKSPAN_UI_SMOKE_REPORT='" + report.string() + "'", tmp.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.stderr_text.rfind("LarkSpan UI smoke test failed: ", 0), 0u);
  const nlohmann::json parsed = nlohmann::json::parse(testing::read_file(report));
  EXPECT_EQ(parsed["status"], "FAIL");
  EXPECT_EQ(parsed["application_version"], "1.0.12");
}

}  // namespace
}  // namespace larkspan
