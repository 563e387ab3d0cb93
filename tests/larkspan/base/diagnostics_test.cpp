/*
 * Exercises the recording of failures: a JSON file in a private diagnostics folder, and a returned
 * diagnostic that words the message for the user. Tests that record a failure first point
 * LARKSPAN_PRIVATE_ROOT at a temporary folder, and both objects must live until the file has been
 * checked. The remaining tests need no files: they check the headlines, which exceptions count as
 * recoverable, and how source paths are shortened.
 */
#include "larkspan/base/diagnostics.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Volatile, so the write after the recursive call has to be carried out.
volatile int depth_guard = 0;

// Throws from depth + 1 nested calls: depth 20 gives 21 of them, more than the sixteen frames a
// record keeps. Without noinline, calls could merge and leave fewer frames. The depth must not be
// negative, because the recursion ends only at zero.
[[gnu::noinline]] void throw_at_depth(int depth) {
  if (depth == 0) throw VaultError("secret-bearing message 13800138000");
  throw_at_depth(depth - 1);
  depth_guard = depth_guard + 1;  // keeps the recursion from becoming a loop
}

// Returns the exception as a pointer, which keeps it alive after the stack it was thrown from has
// unwound.
std::exception_ptr failure_from_depth(int depth) {
  try {
    throw_at_depth(depth);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FailureRecord, HoldsOnlyMetadataAndTheInnermostSixteenFrames) {
  testing::TemporaryFolder folder;
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", folder.path().string());
  const FailureDiagnostic diagnostic =
      record_private_failure("UNHANDLED_ADAPTER_FAILURE", "deidentify", failure_from_depth(20), 0.1234565);
  ASSERT_TRUE(diagnostic.report_path);
  EXPECT_EQ(diagnostic.exception_type, "VaultError");
  const fs::path path = *diagnostic.report_path;
  // The expected folder is made canonical because the temporary path may lead through symbolic
  // links.
  EXPECT_EQ(path.parent_path(), fs::weakly_canonical(folder.path()) / "diagnostics");
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string name = path.filename().string();
  // The sample name gives only the length: the time and the suffix change from run to run, but
  // their widths do not.
  EXPECT_EQ(name.size(), std::string("failure-20260801T090503Z-0123abcd.json").size());
  EXPECT_EQ(name.rfind("failure-", 0), 0u);

  const std::string content = testing::read_file(path);
  EXPECT_EQ(content.back(), '\n');
  // The thrown message carries these digits, so finding them here would mean that exception text
  // had reached the file. The private folder's own path must stay out as well.
  EXPECT_EQ(content.find("13800138000"), std::string::npos);
  EXPECT_EQ(content.find(folder.path().string()), std::string::npos);
  const nlohmann::json record = nlohmann::json::parse(content);
  EXPECT_EQ(content, record.dump() + "\n");  // canonical: sorted keys, no white space
  EXPECT_EQ(record["schema"], "io.larkspan.private-failure/1");
  EXPECT_EQ(record["code"], "UNHANDLED_ADAPTER_FAILURE");
  EXPECT_EQ(record["operation"], "deidentify");
  EXPECT_EQ(record["exception_type"], "VaultError");
  // The fraction is kept to six decimals: 0.1234565 is stored as 0.123456.
  EXPECT_DOUBLE_EQ(record["progress_fraction"].get<double>(), 0.123456);
  EXPECT_EQ(record["privacy"], FAILURE_RECORD_PRIVACY);
  const nlohmann::json& frames = record["traceback"];
  ASSERT_EQ(frames.size(), 16u);
  // The throwing frame comes last, so a trace that is too long has to lose its outermost frames.
  const nlohmann::json& innermost = frames.back();
  EXPECT_NE(innermost["function"].get<std::string>().find("throw_at_depth"), std::string::npos);
  // The path starts at the package folder; the tests folder above it is cut off.
  EXPECT_EQ(innermost["code_path"], "larkspan/base/diagnostics_test.cpp");
  EXPECT_GT(innermost["line"].get<int>(), 0);
}

TEST(FailureRecord, ForeignFailuresAndMissingFailuresStillRecord) {
  testing::TemporaryFolder folder;
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", folder.path().string());
  // This exception was never thrown from the recursion above and has no frames to show, so the
  // trace is an empty array. A progress of nullopt is written as JSON null.
  const FailureDiagnostic foreign = record_private_failure(
      "UI_WORKER_POLL_FAILED", "ui", std::make_exception_ptr(std::out_of_range("x")), std::nullopt);
  EXPECT_EQ(foreign.exception_type, "std::out_of_range");
  ASSERT_TRUE(foreign.report_path);
  const nlohmann::json record = nlohmann::json::parse(testing::read_file(*foreign.report_path));
  EXPECT_TRUE(record["progress_fraction"].is_null());
  EXPECT_TRUE(record["traceback"].empty());

  // With no exception passed in, the type is an empty string, which the user message leaves out.
  const FailureDiagnostic none = record_private_failure("TK_CALLBACK_FAILED", "ui");
  EXPECT_EQ(none.exception_type, "");
}

TEST(FailureRecord, UnwritableRootGivesADiagnosticWithoutPath) {
  testing::TemporaryFolder folder;
  const fs::path root_path = folder.path() / "root";
  fs::create_directory(root_path);
  // A plain file under this name stops the folder from being created whatever rights the test runs
  // with, which removing write permission would not do for root.
  testing::write_file(root_path / "diagnostics", "a file where the folder should be");
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", root_path.string());
  const FailureDiagnostic with_kind = record_private_failure(
      "DEIDENTIFICATION_WORKER_FAILURE", "deidentify", std::make_exception_ptr(std::runtime_error("x")), 0.5);
  EXPECT_FALSE(with_kind.report_path);
  // Headline, code and type take one line each. There is no line for the report because no path
  // exists, and the next message drops the type line too.
  EXPECT_EQ(with_kind.user_message(), "本地处理任务失败；原始文件未修改。\n错误代码：DEIDENTIFICATION_WORKER_FAILURE\n异常类型：std::runtime_error");
  const FailureDiagnostic without_kind = record_private_failure("WORKER_EXITED_WITHOUT_TERMINAL_EVENT", "deidentify");
  EXPECT_EQ(without_kind.user_message(), "后台任务意外退出，任务已安全停止；原始文件未修改。\n错误代码：WORKER_EXITED_WITHOUT_TERMINAL_EVENT");
}

TEST(FailureRecord, UserMessageHeadlines) {
  struct Case {
    FailureDiagnostic diagnostic;
    std::string headline;
  };
  // The first two cases share code and operation, so the exception type alone picks the headline:
  // PanicException has one of its own.
  const std::vector<Case> cases = {
      {{"MAPPING_RESTORE_WORKER_FAILURE", "mapping_restore", "PanicException", std::nullopt},
       "本地文件读取组件异常退出，任务已安全停止；原始文件未修改。"},
      {{"MAPPING_RESTORE_WORKER_FAILURE", "mapping_restore", "VaultError", std::nullopt},
       "自动恢复任务异常退出；原始结果和源文件均未修改。"},
      {{"UI_WORKER_POLL_FAILED", "ui", "", fs::path("/p/failure.json")}, "本地处理任务失败；原始文件未修改。"},
  };
  for (const Case& c : cases) {
    const std::string message = c.diagnostic.user_message();
    EXPECT_EQ(message.substr(0, message.find('\n')), c.headline);
  }
  // The path given in the third case adds a line of its own after the headline.
  EXPECT_NE(cases[2].diagnostic.user_message().find("\n本机诊断记录：/p/failure.json"), std::string::npos);
}

TEST(RecoverableFailure, OnlyControlFlowInterruptionsPassThrough) {
  EXPECT_TRUE(is_recoverable_runtime_failure(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_TRUE(is_recoverable_runtime_failure(std::make_exception_ptr(PathPolicyError("x"))));
  // An int does not derive from std::exception, so a check that catches only that base class would
  // miss it.
  EXPECT_TRUE(is_recoverable_runtime_failure(std::make_exception_ptr(42)));
  EXPECT_FALSE(is_recoverable_runtime_failure(std::make_exception_ptr(OperationInterrupted())));
  EXPECT_FALSE(is_recoverable_runtime_failure(std::make_exception_ptr(ExitRequested(3))));
}

TEST(CodePath, KeepsOnlyTheApplicationPackagePart) {
  EXPECT_EQ(reduce_code_path("/home/u/src/larkspan/core/vault.cpp"), "larkspan/core/vault.cpp");
  // If the package name occurs twice, the last one counts. A path without it is cut to the bare
  // file name, so no folder names of the machine remain, and an empty path becomes "unknown".
  EXPECT_EQ(reduce_code_path("/a/larkspan/b/larkspan/c.cpp"), "larkspan/c.cpp");
  EXPECT_EQ(reduce_code_path("/usr/include/c++/12/bits/stl_vector.h"), "stl_vector.h");
  EXPECT_EQ(reduce_code_path(""), "unknown");
}

}  // namespace
}  // namespace larkspan
