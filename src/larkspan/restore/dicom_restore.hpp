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
// text form "(gggg,eeee)" when it has none) + "/value:" + value number (from 1). Elements are
// numbered over the data set (not the file meta group); only values of string VRs are passed, and
// never Specific Character Set, which names the encoding. Values are passed as UTF-8, decoded by
// the file's character set. When something was restored the data set is written in UTF-8
// ("ISO_IR 192") in the input's transfer syntax, restored values whole even past their VR's
// length limit; otherwise the file is copied unchanged. Throws ParserSafetyError("no DICOM file
// preamble") for a file without one, and ParserSafetyError for one DCMTK cannot read, decode or
// write (`output` is then removed).
void restore_dicom(const std::filesystem::path& input, const std::filesystem::path& output,
                   std::string_view relative_path, TextRestorer& restorer);

}  // namespace larkspan
