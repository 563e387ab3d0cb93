// The one table from a file name's suffix to the kind of file it is.
#pragma once

#include <string_view>

#include "larkspan/records/enums.hpp"

namespace larkspan {

// The kind a source, output or result file of this suffix (".txt", case-insensitive) belongs to;
// UNSUPPORTED for any other. The inventory adds what only content can tell (DICOM without a
// DICOM suffix).
FileKind kind_for_suffix(std::string_view suffix);

}  // namespace larkspan
