// Restore of a workbook result (.xlsx, .xlsm, .xlsb, .xls) into a new .xlsx that holds values
// only: formulas (read as their stored results), styles, comments, links and macros are not
// carried over, so the copy cannot become active.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// Streams every sheet of `input` (read by the reader for `suffix`) into the .xlsx `output` (a path
// the caller owns and renames), sheet titles cleaned and made unique. Row 1 locates the
// "LarkSpan_TraceID" column; each later row's cell there narrows its shifted dates. Locators:
// "sheet:" + sheet + "/row:" + row + "/column:" + column, all from 1. A restored value or a text
// value is written as text; other values keep their type. Throws the workbook reader's errors
// for a workbook it cannot read, and std::runtime_error when the copy cannot be written.
void restore_workbook(const std::filesystem::path& input, std::string_view suffix, const std::filesystem::path& output,
                      std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
