/*
 * Works in two steps: parse_command_line turns the arguments into a ParsedCommandLine, and run_cli
 * carries that out and returns an exit status. Parsing takes the command from the first argument
 * and gives the rest to a parser per command; both of these use scan_arguments and throw
 * UsageError for input they refuse. The two long-running commands follow one pattern: a
 * ProgressPrinter draws on stderr, interruption handlers are installed before the work starts,
 * results go to stdout, and exceptions are turned into messages and statuses. The open progress
 * line has to be finished before other text is printed, so each path out of the work calls
 * finish_line first.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include <cctype>
#include <cmath>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/project/inventory.hpp"
#include "larkspan/project/key_store.hpp"
#include "larkspan/records/issue_summary.hpp"
#include "larkspan/restore/restore_engine.hpp"
#include "larkspan/run/pipeline.hpp"
#include "larkspan/run/run_state.hpp"

namespace larkspan::app {
namespace {

// The member with exactly this stored text, or a value outside the enumeration.
EntityType entity_type_from_text(const std::string& text) {
  // Turning the throw into a value lets split_types treat an unknown name as a failed search and
  // answer with a UsageError that lists the valid names, instead of letting a bare
  // invalid_argument escape.
  try {
    return entity_type_from_string(text);
  } catch (const std::invalid_argument&) {
    return static_cast<EntityType>(-1);
  }
}

// Cuts the --types value at commas and checks each piece, keeping the order and any duplicates.
// Empty pieces are dropped, so "PERSON,,DATE," gives PERSON and DATE. Blanks are not trimmed:
// "PERSON, DATE" looks up " DATE" with its space. The result holds the texts, not the enumerators,
// because that is what DeidentifyOptions stores.
std::vector<std::string> split_types(std::string_view text) {
  std::vector<std::string> types;
  std::size_t start = 0;
  // The bound includes size() because a trailing comma leaves start there: for "A," the comma is
  // at 1 and start becomes 2. The next find returns npos, substr(2) is a valid empty view, and the
  // loop ends at the break.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) types.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Reached for an empty value and for one made only of commas. An empty list is refused rather
  // than passed on, since "all types" is expressed by leaving the option out.
  if (types.empty()) throw UsageError("--types 至少需要一个敏感类型", "--types needs at least one entity type");
  for (const std::string& type : types) {
    if (std::find(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end(), entity_type_from_text(type)) ==
        ENTITY_TYPE_ENUMERATION.end()) {
      std::string known;
      // The list of names is built only once a type has failed, from the same enumeration the
      // check searches, so the message cannot differ from what is accepted.
      for (EntityType member : ENTITY_TYPE_ENUMERATION) known += (known.empty() ? "" : ",") + std::string(to_string(member));
      throw UsageError("未知的敏感类型：" + type + "（可用：" + known + "）",
                       "unknown entity type: " + type + " (known: " + known + ")");
    }
  }
  return types;
}

// Walks a command's arguments: after "--" everything is an operand; "-h"/"--help" sets
// `wants_help`; any other option goes to `option(name, value)`, where `value()` takes the next
// argument as the option's value, and which returns false for an option it does not know.
std::vector<std::filesystem::path> scan_arguments(
    std::span<char* const> arguments, bool& wants_help,
    const std::function<bool(std::string_view name, const std::function<std::string()>& value)>& option) {
  std::vector<std::filesystem::path> operands;
  bool only_operands = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (only_operands) {
      operands.emplace_back(std::string(argument));
    } else if (argument == "--") {
      only_operands = true;
    } else if (argument == "--help" || argument == "-h") {
      // The walk goes on after a help flag, so a later unknown option or missing value still
      // throws: "--help --bogus" is a usage error, not a help page.
      wants_help = true;
    } else if (argument.starts_with("-") && argument.size() > 1) {
      // Captures i by reference and moves it forward, so the loop does not visit the value again
      // as an argument of its own. The next argument is taken whatever it looks like: "--name -x"
      // gives the name "-x". An option handler should call this once, and only for an option that
      // takes a value.
      const auto value = [&]() -> std::string {
        if (i + 1 >= arguments.size()) {
          throw UsageError(std::string(argument) + " 需要一个值", std::string(argument) + " needs a value");
        }
        return arguments[++i];
      };
      // The whole argument is passed as the name, with no split at "=", so "--output=DIR" matches
      // none of the handlers' names and is reported as unknown.
      if (!option(argument, value)) {
        throw UsageError("未知选项：" + std::string(argument), "unknown option: " + std::string(argument));
      }
    } else {
      // A lone "-" also ends up here, because the option branch asks for more than one character;
      // it is kept as an ordinary path.
      operands.emplace_back(std::string(argument));
    }
  }
  return operands;
}

// Collects the options through scan_arguments, then checks what can only be judged once all of
// them are known: that there are sources and an output, that the sources exist, and that the
// private root does not conflict. A repeated option overwrites the earlier value, so the last one
// wins.
DeidentifyOptions parse_deidentify(std::span<char* const> arguments, bool& wants_help) {
  DeidentifyOptions options;
  bool output_given = false;
  options.sources = scan_arguments(arguments, wants_help, [&](std::string_view name, const auto& value) {
    if (name == "--output" || name == "-o") {
      options.output = value();
      output_given = true;
    } else if (name == "--name") {
      options.project_name = value();
    } else if (name == "--types") {
      // Types are checked during the walk, so a bad list throws even when a help flag is also
      // present.
      options.entity_types = split_types(value());
    } else if (name == "--no-key-persist") {
      options.persist_key = false;
    } else {
      return false;
    }
    return true;
  });
  // Help has to work without sources or an output, so the required checks are skipped. The options
  // returned here may be incomplete; the caller then selects DEIDENTIFY_HELP, which never reads
  // them.
  if (wants_help) return options;
  if (options.sources.empty()) {
    throw UsageError("至少需要一个源文件或文件夹", "at least one source file or folder is required");
  }
  // The empty() test also refuses an explicit empty value, as in --output "".
  if (!output_given || options.output.empty()) throw UsageError("必须给出 --output DIR", "--output DIR is required");
  for (const std::filesystem::path& source : options.sources) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still passes this
    // check. The error_code overload keeps a failed lookup from throwing filesystem_error, and the
    // result is judged by the returned status alone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(source, error))) {
      throw UsageError("源路径不存在：" + source.string(), "source path does not exist: " + source.string());
    }
  }
  // Before anything is created: a private root inside a source would be read as a source.
  if (const auto conflict = private_root_conflict(options.sources, options.output)) {
    throw UsageError("私有数据文件夹 " + conflict->private_root.string() + " 位于" +
                         (conflict->is_output ? "输出" : "源") + "文件夹 " + conflict->container.string() +
                         " 之内；请把 LARKSPAN_PRIVATE_ROOT 设为源文件夹和输出文件夹之外的位置",
                     describe(*conflict));
  }
  return options;
}

// Follows the same scheme as parse_deidentify, but checks only that the three required parts were
// given. Whether the results and the workbook exist is not tested here, so a wrong path is no
// usage error at this stage; what the restore engine throws for it is reported by run_restore with
// status 1.
RestoreOptions parse_restore(std::span<char* const> arguments, bool& wants_help) {
  RestoreOptions options;
  options.results = scan_arguments(arguments, wants_help, [&](std::string_view name, const auto& value) {
    if (name == "--output" || name == "-o") {
      options.output = value();
    } else if (name == "--mapping" || name == "-m") {
      options.mapping = value();
    } else {
      return false;
    }
    return true;
  });
  if (wants_help) return options;
  if (options.results.empty()) {
    throw UsageError("至少需要一个结果文件或文件夹", "at least one result file or folder is required");
  }
  if (options.mapping.empty()) throw UsageError("必须给出 --mapping WORKBOOK", "--mapping WORKBOOK is required");
  if (options.output.empty()) throw UsageError("必须给出 --output DIR", "--output DIR is required");
  return options;
}

}  // namespace

// Only the first argument can name the command, so options placed before it are refused. Anything
// after help or --version is ignored: "help restore" still gives the general help.
ParsedCommandLine parse_command_line(std::span<char* const> arguments) {
  ParsedCommandLine parsed;
  if (arguments.empty()) return parsed;
  const std::string_view first = arguments[0];
  if (first == "--help" || first == "-h" || first == "help") {
    parsed.command = CliCommand::HELP;
  } else if (first == "--version") {
    parsed.command = CliCommand::VERSION;
  } else if (first == "deidentify") {
    bool wants_help = false;
    // The command is set after the parser returns, because a help flag may stand anywhere in the
    // remaining arguments.
    parsed.deidentify = parse_deidentify(arguments.subspan(1), wants_help);
    parsed.command = wants_help ? CliCommand::DEIDENTIFY_HELP : CliCommand::DEIDENTIFY;
  } else if (first == "restore") {
    bool wants_help = false;
    parsed.restore = parse_restore(arguments.subspan(1), wants_help);
    parsed.command = wants_help ? CliCommand::RESTORE_HELP : CliCommand::RESTORE;
  } else if (first.starts_with("-")) {
    // --self-test and --ui-smoke-test appear in the general help but are not recognised in this
    // chain, so they would be refused if they reached it.
    throw UsageError("未知选项：" + std::string(first), "unknown option: " + std::string(first));
  } else {
    throw UsageError("未知命令：" + std::string(first), "unknown command: " + std::string(first));
  }
  return parsed;
}

// Only the name and version come from constants. The exit status 64 is typed out here and has to
// be changed together with USAGE_EXIT_STATUS.
std::string general_help() {
  std::ostringstream out;
  out << APP_DISPLAY_NAME << " " << APP_VERSION << "\n"
      << "Offline de-identification of medical research files.\n\n"
      << "Usage:\n"
      << "  larkspan                      open the window\n"
      << "  larkspan deidentify SOURCE... --output DIR [options]\n"
      << "                                de-identify files and folders into a two-item delivery\n"
      << "  larkspan restore RESULT... --mapping WORKBOOK --output DIR\n"
      << "                                put original values back into results an analysis returned\n"
      << "  larkspan --self-test          run the packaged self-test (report: LARKSPAN_SELF_TEST_REPORT)\n"
      << "  larkspan --ui-smoke-test      run the window smoke test (report: LARKSPAN_UI_SMOKE_REPORT)\n"
      << "  larkspan --help               show this help\n"
      << "  larkspan --version            show the version\n\n"
      << "Any other command or option is a usage error (exit status 64; nothing is created).\n"
      << "Private project state lives under $LARKSPAN_PRIVATE_ROOT, else $XDG_DATA_HOME/LarkSpan\n"
      << "(default ~/.local/share/LarkSpan).\n"
      << "Run 'larkspan deidentify --help' or 'larkspan restore --help' for the options of each command.\n";
  return out.str();
}

// The default project name, the number of types and the exit statuses are plain text here, while
// the code takes them from DeidentifyOptions, ENTITY_TYPE_ENUMERATION and exit_status_for. A
// change to one of those needs a matching edit in this text.
std::string deidentify_help() {
  return "Usage: larkspan deidentify SOURCE... --output DIR [--name NAME] [--types TYPE,...] [--no-key-persist]\n"
         "\n"
         "De-identifies the given files and folders. A released run writes exactly two items into a\n"
         "new delivery folder under DIR: the de-identified data folder, which may be shared, and the\n"
         "mapping workbook with every original value, which must never be uploaded.\n"
         "\n"
         "Options:\n"
         "  -o, --output DIR     parent folder of the delivery (created if missing; must not overlap\n"
         "                       any source)\n"
         "  --name NAME          project name (default \"Medical Study\")\n"
         "  --types TYPE,...     entity types to replace, e.g. PERSON,PHONE,DATE (default: all 22)\n"
         "  --no-key-persist     do not store the project key in the OS credential store; the project\n"
         "                       cannot be reopened later, but the mapping workbook still restores results\n"
         "  -h, --help           show this help\n"
         "\n"
         "Exit status: 0 when the gate is PASS, 2 when PARTIAL, 1 when BLOCKED or on any error, 64 for a\n"
         "usage error (nothing is created), 130 when interrupted (Ctrl-C or SIGTERM: the run stops after\n"
         "the file in progress; nothing is published).\n";
}

// The file extensions and the workbook's name are written out by hand and are not taken from the
// restore engine, so they must be kept in step with it. The statuses 0, 1 and 130 are those
// run_restore returns.
std::string restore_help() {
  return "Usage: larkspan restore RESULT... --mapping WORKBOOK --output DIR\n"
         "\n"
         "Puts the original values back into files an analysis returned from the de-identified data\n"
         "folder: pseudonyms, shifted dates and generated DICOM UIDs become the values they replaced,\n"
         "using the run's mapping workbook. The results and the workbook are only read. A new folder\n"
         "readable only by you is created under DIR, holding the restored copies, a report workbook of\n"
         "every restored and ambiguous occurrence, a readme, a manifest and checksums. It contains\n"
         "original patient data: never upload it.\n"
         "\n"
         "  RESULT               result files or folders (folders are walked; .md .txt .json .jsonl .csv\n"
         "                       .tsv .xls .xlsb .xlsm .xlsx .docx .dcm .dicom are restored as copies;\n"
         "                       .pdf and images are only reported; other files are skipped)\n"
         "  -m, --mapping FILE   the mapping workbook of the run (1_LarkSpan_脱敏对应表_禁止上传.xlsx)\n"
         "  -o, --output DIR     parent folder of the restore folder (created if missing; must not lie\n"
         "                       inside a result folder)\n"
         "  -h, --help           show this help\n"
         "\n"
         "Not restored, and why: a pseudonym the analysis split across lines or changed in case (e.g.\n"
         "lk_person_...) no longer matches what the run wrote, and guessing could put back a wrong\n"
         "patient's value; a shifted date that stands for two original dates in different cases stays\n"
         "unless its row's LarkSpan_TraceID (or a trace identifier in the same text) names the case.\n"
         "Both stay visible in the copy; ambiguous ones are listed in the report.\n"
         "\n"
         "Exit status: 0 when the restore folder was published, 1 on any error (nothing is left in\n"
         "DIR), 64 for a usage error, 130 when interrupted.\n";
}

namespace {

constexpr int BAR_WIDTH = 28;

// Shows pipeline progress: one redrawn line with a bar on a terminal. Off a terminal (a log, a
// pipe) it prints plain lines: every stage once, and of the per-item messages (they carry a
// position such as "3/2000") only the start of a file, and only when the whole percentage moved
// since the last one, so a long run prints at most one line per file and about a hundred in all.
class ProgressPrinter {
 public:
  // `item_start` begins the message of each item's start ("处理文件 3/2000 ...").
  explicit ProgressPrinter(std::string_view item_start = "处理文件 ")
      : terminal_(::isatty(STDERR_FILENO) == 1), item_start_(item_start) {}
  // Ends an open bar line even when an exception leaves the function that owns the printer. After
  // an explicit finish_line it prints nothing.
  ~ProgressPrinter() { finish_line(); }

  void show(std::string_view message, double fraction) {
    // The small addition makes up for binary rounding: 0.29 * 100.0 comes out just under 29, and
    // floor alone would show 28.
    const int percent = static_cast<int>(std::floor(fraction * 100.0 + 1e-9));
    if (terminal_) {
      // Integer division rounds down: 50% fills 14 of 28 cells, 99% fills 27, and the bar is full
      // only at 100%. The fraction is expected to lie between 0 and 1; well outside that range one
      // of the two cell counts goes negative and its cast to size_t becomes a huge length.
      const int filled = percent * BAR_WIDTH / 100;
      // "\r" returns to the start of the line and "\033[K" erases to its end, so a short message
      // leaves no remains of a longer one before it.
      std::cerr << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
                << std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '.') << "] " << percent << "% "
                << message << std::flush;
      line_open_ = true;
    } else if (!has_position(message)) {
      // A stage is printed when its text differs from the last stage, not when the percentage
      // moves. Only one stage is remembered, so a stage that comes back after another is printed
      // again.
      if (message != last_stage_) std::cerr << percent << "% " << message << '\n';
      last_stage_ = message;
    } else if (message.starts_with(item_start_) && percent != last_item_percent_) {
      std::cerr << percent << "% " << message << '\n';
      last_item_percent_ = percent;
    }
  }

  // Must run before anything else is written, or that text would continue on the bar's line.
  // Calling it again is harmless, because the flag is cleared and it stays silent off a terminal.
  void finish_line() {
    if (line_open_) std::cerr << '\n';
    line_open_ = false;
  }

 private:
  // "3/2000": a digit, a slash, a digit.
  static bool has_position(std::string_view message) {
    // Starting at 1 and testing i + 1 keep both neighbours in range, and unlike size() - 1 the
    // test does not wrap round for an empty message. Any such pattern counts as a position, so a
    // stage message containing "2024/05" would be treated as a per-item one.
    for (std::size_t i = 1; i + 1 < message.size(); ++i) {
      if (message[i] == '/' && std::isdigit(static_cast<unsigned char>(message[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(message[i + 1]))) {
        return true;
      }
    }
    return false;
  }

  // Decided once, for stderr, since that is where the printer writes; redirecting stdout does not
  // turn the bar off.
  bool terminal_;
  // A view, not a copy: the text passed to the constructor must outlive the printer, which string
  // literals do.
  std::string_view item_start_;
  bool line_open_ = false;
  // No real percentage is -1, so the first item is printed even at 0%.
  int last_item_percent_ = -1;
  // Owns its text because the message passed to show is a view that need not stay valid after the
  // call.
  std::string last_stage_;
};

inline constexpr std::string_view WITHHELD_REPORT_FILENAME = "withheld_sources.txt";

// The shell's convention for a job ended by SIGINT.
constexpr int INTERRUPTED_EXIT_STATUS = 130;

// The default case covers BLOCKED and any status added later, so an outcome not handled here
// counts as a failure to a calling script rather than as success.
int exit_status_for(SafetyStatus status) {
  switch (status) {
    case SafetyStatus::PASS: return 0;
    case SafetyStatus::PARTIAL: return 2;
    default: return 1;
  }
}

// Runs one job from start to exit status. The key store is checked first, then leftovers of
// earlier runs are cleared, the pipeline runs, and its outcome is printed. An interruption gives
// 130 and a recoverable failure gives 1; a failure that is not recoverable is thrown on to the
// caller.
int run_deidentify(const DeidentifyOptions& options) {
  // Tested before the pipeline exists, so a missing credential store ends the command with no
  // project made. With --no-key-persist the store is not even asked.
  if (options.persist_key && !ProjectKeyStore::backend_available()) {
    std::cerr << "OS credential backend is unavailable\n"
              << "未找到系统凭据存储，项目未创建。可使用 --no-key-persist 运行（项目之后无法重新打开，但对应表仍可用于恢复结果）。\n"
              << "No OS credential store answered; no project was created. Run with --no-key-persist to continue "
                 "without storing the project key (the project cannot be reopened later; the mapping workbook still "
                 "restores results).\n";
    return 1;
  }
  if (!options.persist_key) {
    std::cerr << "项目密钥不会保存到系统凭据存储：此项目之后无法重新打开，但对应表仍可用于恢复结果。\n"
                 "The project key is not stored in the OS credential store: this project cannot be reopened later, "
                 "but the mapping workbook still restores results.\n";
  }
  ProgressPrinter printer;
  // Declared outside the try block because the failure handler reads it to record how far the run
  // had got.
  double last_fraction = 0.0;
  PipelineRunOptions run_options;
  run_options.project_name = options.project_name;
  run_options.persist_os_key = options.persist_key;
  run_options.selected_entity_types = options.entity_types;
  run_options.progress = [&](std::string_view message, double fraction) {
    last_fraction = fraction;
    printer.show(message, fraction);
  };
  // Ctrl-C or a termination request stops the job at its next safe point instead of killing it
  // mid-write: between files, or while the delivery is being assembled.
  install_interruption_handlers();
  try {
    // Inside the try block, so a failure while clearing up is reported like any other failure of
    // the job. Nothing is printed when there was nothing to remove.
    if (const std::vector<std::string> removed = remove_unfinished_projects(); !removed.empty()) {
      std::cerr << "已清除 " << removed.size() << " 个中途停止、无法再打开的项目 / Removed " << removed.size()
                << " unfinished project(s) left by runs that stopped before they finished: "
                << join(removed, ", ") << '\n';
    }
    LarkSpanPipeline pipeline;
    PipelineOutcome outcome = pipeline.run(options.sources, options.output, run_options);
    printer.finish_line();
    const ProjectSummary& summary = outcome.summary;
    std::cout << "闸门 / Gate: " << to_string(summary.status) << '\n';
    if (const auto folder = outcome.output_dir()) {
      // The mapping and data paths are dereferenced without a check of their own, relying on the
      // outcome to set them whenever it has an output folder.
      std::cout << "交付文件夹 / Delivery folder: " << folder->string() << '\n'
                << "对应表（禁止上传） / Mapping workbook (never upload): " << outcome.mapping_path()->string() << '\n'
                << "脱敏数据（可分析） / De-identified data: " << outcome.data_folder_path()->string() << '\n';
    } else {
      std::cout << "未生成对应表或脱敏数据文件夹。 / No delivery was published.\n";
    }
    std::cout << "文件 / Files: " << summary.source_count << "  派生文件 / Outputs: " << summary.output_count
              << "  追踪号 / Traces: " << summary.trace_count << '\n';
    if (!summary.issues.empty()) std::cout << issue_summary(summary.issues) << '\n';
    // The delivery names files only by anonymous identifiers; the user learns here which of
    // their own files stayed behind, and keeps the list in the project's private folder.
    if (const std::string withheld = withheld_sources_report(outcome.results); !withheld.empty()) {
      const std::filesystem::path report = outcome.workspace->private_dir() / WITHHELD_REPORT_FILENAME;
      atomic_write_text(report, withheld);
      std::cout << "未交付的源文件 / Source files not delivered:\n"
                << withheld << "（清单另存于 / list kept in " << report.string() << "）\n";
    }
    // Closed only after the withheld list has been written, since that step still uses the
    // workspace's private folder.
    outcome.workspace->close();
    return exit_status_for(summary.status);
  } catch (const OperationInterrupted&) {
    // This handler has to stand before catch (...), which would otherwise take an interruption for
    // a failure and not return 130.
    printer.finish_line();
    std::cerr << "已中断：未生成交付文件夹，已处理的文件状态已保存。\n"
                 "Interrupted: no delivery was published; the state of the files already processed is saved.\n";
    return INTERRUPTED_EXIT_STATUS;
  } catch (...) {
    printer.finish_line();
    // Held as an exception_ptr because the same failure is used three times: to classify it, to
    // record it, and to rethrow it for its message.
    const std::exception_ptr failure = std::current_exception();
    if (!is_recoverable_runtime_failure(failure)) throw;
    const FailureDiagnostic diagnostic =
        record_private_failure("DEIDENTIFICATION_WORKER_FAILURE", "deidentify", failure, last_fraction);
    std::cerr << diagnostic.user_message() << '\n';
    // The user's own terminal may see what went wrong (paths they typed, the rule that failed);
    // the private record above never holds it.
    try {
      // Rethrowing recovers the exception's type so that what() can be read. Something not derived
      // from std::exception has no text to show, and the empty handler drops it; the diagnostic's
      // message has already been printed.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::cerr << "错误 / Error: " << error.what() << '\n';
    } catch (...) {
    }
    return 1;
  }
}

// Runs a restore and reports where the copies are. Failures are the user's own paths and files,
// so the terminal shows them in full; nothing is recorded elsewhere.
int run_restore(const RestoreOptions& options) {
  // The prefix has to match how the engine words the start of each file, or off a terminal the
  // per-file lines would not appear.
  ProgressPrinter printer("恢复文件 ");
  install_interruption_handlers();
  try {
    MappingRestoreEngine engine;
    const MappingRestoreOutcome outcome = engine.restore(
        options.mapping, options.results, options.output,
        [&](std::string_view message, double fraction) { printer.show(message, fraction); });
    printer.finish_line();
    std::cout << "恢复文件夹（含敏感原值，禁止上传） / Restore folder (holds original values, never upload): "
              << outcome.output_dir.string() << '\n'
              << "恢复副本 / Restored copies: " << (outcome.output_dir / RESTORED_FILES_FOLDER).string() << '\n'
              << "恢复字段清单 / Report: " << outcome.report_path.string() << '\n'
              << "文件 / Files: " << outcome.scanned_files << "  已恢复 / Restored occurrences: "
              << outcome.restored_occurrences << "  歧义未恢复 / Ambiguous (left as they were): "
              << outcome.ambiguous_occurrences << '\n';
    if (!outcome.reported_only_files.empty()) {
      std::cout << "仅列出匹配、未生成副本 / Reported only (no copy): " << join(outcome.reported_only_files, ", ") << '\n';
    }
    if (!outcome.skipped_files.empty()) {
      std::cout << "已跳过（不支持的格式） / Skipped (unsupported format): " << join(outcome.skipped_files, ", ") << '\n';
    }
    // An ambiguous match still shows that the workbook fits, so 0 restored with 3 ambiguous gives
    // no note. The note is only a hint: the restore folder was published, and the status stays 0.
    if (outcome.restored_occurrences == 0 && outcome.ambiguous_occurrences == 0) {
      std::cout << "注意：结果中没有任何值与此对应表匹配；请确认它是产生这些结果的那次运行的对应表。\n"
                   "Note: nothing in the results matched this mapping workbook; check that it is the workbook of the "
                   "run that produced them.\n";
    }
    return 0;
  } catch (const OperationInterrupted&) {
    // Caught ahead of std::exception so that an interruption ends with 130 and its own message
    // rather than as a failed restore.
    printer.finish_line();
    std::cerr << "已中断：未生成恢复文件夹。\nInterrupted: no restore folder was published.\n";
    return INTERRUPTED_EXIT_STATUS;
  } catch (const std::exception& error) {
    printer.finish_line();
    std::cerr << "恢复失败，未生成恢复文件夹。 / Restore failed; no restore folder was published.\n"
              << "错误 / Error: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace

// Expects a command that has already been parsed and checks nothing again. It catches nothing
// either, so what run_deidentify or run_restore let through reaches the caller.
int run_cli(const ParsedCommandLine& command) {
  switch (command.command) {
    case CliCommand::HELP:
      std::cout << general_help();
      return 0;
    case CliCommand::VERSION:
      std::cout << APP_DISPLAY_NAME << " " << APP_VERSION << '\n';
      return 0;
    case CliCommand::DEIDENTIFY_HELP:
      std::cout << deidentify_help();
      return 0;
    case CliCommand::DEIDENTIFY:
      return run_deidentify(command.deidentify);
    case CliCommand::RESTORE_HELP:
      std::cout << restore_help();
      return 0;
    case CliCommand::RESTORE:
      return run_restore(command.restore);
    case CliCommand::NONE:
      // NONE means there were no arguments, which is the window's case and not a command to run
      // here, so it falls through to status 1.
      break;
  }
  return 1;
}

}  // namespace larkspan::app
