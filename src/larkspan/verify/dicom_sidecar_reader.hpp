// The text sidecar written beside every de-identified DICOM instance ("dicom_<token>_trace.txt"):
// one line per changed value, "[TraceID:<id>] <Keyword>: <value>", after a first line naming the
// instance. Each value is also an element of the instance, where the adapter checked it on its
// own; here too it is checked on its own, without the program's label in front of it, which
// would change what the model sees. A line of any other shape is checked whole.
#pragma once

#include <string>
#include <string_view>

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class DicomSidecarReader : public OutputReader {
 public:
  // Surfaces named "line:" + line number, as for any text output; the instance line gives none.
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return true; }
};

// Whether an output's file name is that of a DICOM sidecar: the program names its outputs, so a
// text output of another kind never carries this shape.
bool is_dicom_sidecar_name(std::string_view file_name);

// What of one sidecar line must be checked: the value of a value line, nothing of the instance
// line, the whole line otherwise.
std::string dicom_sidecar_checked_text(std::string_view line);

}  // namespace larkspan
