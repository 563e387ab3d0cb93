// Restore of a Word document (.docx): a new archive written entry by entry in the input's order,
// each XML part (".xml", ".rels") parsed by a hardened parser, every element text and attribute
// value passed through the restorer and the tree written back; other entries copied byte for byte.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// Writes the restored copy of `input` to `output` (a path the caller owns and renames; nothing
// else is created). Locators: "part:" + entry number (from 1) + "/text:" + k for an element's
// text and "/attribute:" + k for an attribute value, k counting both from 1 per entry.
// Throws ParserSafetyError("unsafe DOCX archive path") for an absolute or ".." entry name, and
// the reader's error for a damaged archive, malformed XML or a document type declaration.
void restore_docx(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
