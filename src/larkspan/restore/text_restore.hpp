// Restore of a text result (.md, .txt, .json, .jsonl): line by line, each line's own terminator
// kept (LF, CR LF or CR, none translated), written as UTF-8. Text and Markdown copies begin with a
// byte-order mark, so that editors on Chinese systems open them as UTF-8; JSON copies begin with
// one only when their input did, because JSON parsers refuse it.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// Streams `input` into `output` (a path the caller owns and renames); `suffix` is the input's,
// case-folded. Locators: "line:" + line number from 1. Throws std::system_error when a file cannot
// be read or written.
void restore_text_file(const std::filesystem::path& input, std::string_view suffix, const std::filesystem::path& output,
                       std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
