// Restore of a DICOM file: every value of every data element (depth first, sequence items
// included) passed through the restorer; the changed elements updated and the data set written
// back with its file meta information, pixel data copied unchanged.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan {

// Writes the restored copy of `input` to `output` (a path the caller owns and renames).
// Locators: "dicom:" + element number (from 1, every element counted) + "/" + keyword (the tag's
// text form when it has none) + "/value:" + value number (from 1). Throws ParserSafetyError for a
// file without a DICOM preamble or one DCMTK cannot read or write.
void restore_dicom(const std::filesystem::path& input, const std::filesystem::path& output,
                   std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
