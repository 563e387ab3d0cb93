// Restore of a delimited result (.csv, .tsv), row by row in bounded memory. The first row is the
// header row; each later row's "LarkSpan_TraceID" cell narrows its shifted dates to that row's case.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// Streams `input` into `output` (a path the caller owns and renames) as standard CSV: quoting only
// where needed, doubled quotes inside, LF line ends, UTF-8 with a byte-order mark; rows keep their
// own lengths and an empty input gives one empty row. `delimiter` is a tab for .tsv, else a comma.
// Locators: "header:" + column for the header row, "row:" + row + "/column:" + column after it
// (both from 1). Throws std::system_error when a file cannot be read or written.
void restore_delimited_file(const std::filesystem::path& input, const std::filesystem::path& output, char delimiter,
                            std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
