/*
 * Restores a text file line by line, passing each line with its number to the restorer and writing
 * the result through an atomic writer that is committed last.
 */
#include "larkspan/restore/text_restore.hpp"

#include <fstream>
#include <string>

#include "larkspan/base/file_io.hpp"
#include "larkspan/restore/result_text.hpp"

namespace larkspan {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool begins_with_byte_order_mark(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  char head[3] = {};
  return file.read(head, 3) && std::string_view(head, 3) == BYTE_ORDER_MARK;
}

}  // namespace

void restore_text_file(const std::filesystem::path& input, std::string_view suffix, const std::filesystem::path& output,
                       std::string_view relative_path, TextRestorer& restorer) {
  AtomicFileWriter writer(output);
  const bool json = suffix == ".json" || suffix == ".jsonl";
  // Reading drops a leading mark, so it is written anew here: for JSON only if the input had one,
  // for other suffixes regardless.
  if (!json || begins_with_byte_order_mark(input)) writer.write(BYTE_ORDER_MARK);
  std::int64_t number = 0;
  LineSplitter lines([&](std::string_view line) {
    writer.write(restorer.restore_text(line, relative_path, "line:" + std::to_string(++number)).text);
  });
  read_result_text(input, [&](std::string_view text) { lines.feed(text); });
  // Must precede the commit, or a last line without a terminator would be missing.
  lines.finish();
  writer.commit();
}

}  // namespace larkspan
