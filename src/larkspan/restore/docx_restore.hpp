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
// An element's text is the run of text and CDATA before its first child of any other kind; text
// after a child's end tag is not examined, nor are namespace declarations. In each element its
// text comes before its attribute values, then its children in document order. A part in which
// nothing was restored, and every entry that is not ".xml" or ".rels", is copied as stored; a
// changed part is written back as UTF-8 with an XML declaration. Every entry keeps its name,
// place, time, compression method, comment and external attributes.
// Throws ParserSafetyError("unsafe DOCX archive path") for an absolute, backslashed or ".." entry
// name, and ParserSafetyError for a damaged archive, declared sizes past
// MAX_ARCHIVE_EXPANDED_BYTES, a part inflating past its declared size, malformed XML, a
// document type declaration or an archive that cannot be written; `output` is then not created.
void restore_docx(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
