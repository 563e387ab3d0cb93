// Reading a generated output back from disk, independently of the adapter that wrote it. One
// reader per kind of output; a new adapter adds a reader here instead of growing the scanner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/issue.hpp"
#include "larkspan/records/issue_code.hpp"

namespace larkspan {

class PixelInspector;

// One text a recipient could read, named by where it stands ("line:3", "row:2/column:5").
struct TextSurface {
  std::string name;
  std::string text;
  // The types looked for in it, when not every type (a coded DICOM value: the rules' types).
  AllowedEntityTypes entity_types = std::nullopt;
};

// Receives the surfaces of an output in reading order; false asks for no more.
using TextSurfaceSink = std::function<bool(TextSurface&)>;

// One output as the scan checks it: its text surfaces, pixels and container, each as its
// reader's call of the same name describes. A kind that must parse the whole output to check any
// of it parses it once for all three.
class OpenedOutput {
 public:
  virtual ~OpenedOutput() = default;
  virtual void read_surfaces(const TextSurfaceSink& sink) = 0;
  virtual std::vector<IssueCode> container_issues(const EntityTypeSet& selected_entity_types) = 0;
  virtual std::vector<Issue> visual_issues(PixelInspector* inspector, ArtifactResult& result) = 0;
};

class OutputReader {
 public:
  virtual ~OutputReader() = default;

  // Hands every text surface of the output to `sink`, in reading order, holding only a bounded
  // part of the output at a time where the kind allows it. Throws for an unreadable or malformed
  // output, UnsupportedFormatError for one that is not valid UTF-8.
  virtual void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const = 0;
  // All of them at once.
  std::vector<TextSurface> text_surfaces(const std::filesystem::path& path) const;
  // Whether the text surfaces are all a recipient can read (no pixels, no container parts).
  virtual bool text_only() const = 0;
  // What this build checks beyond the text surfaces (container structure, pixels it cannot
  // inspect), for the run's selection: one code per failed check. None by default. Throws like
  // text_surfaces.
  virtual std::vector<IssueCode> container_issues(const std::filesystem::path& path,
                                                  const EntityTypeSet& selected_entity_types) const {
    (void)path, (void)selected_entity_types;
    return {};
  }
  // The pixel checks of what a recipient sees as images (pixel_inspection.hpp), adding residual
  // counts to result.after_counts. `inspector` is null when the caller has no vision engine: a
  // kind with pixels then throws UnsupportedFormatError, so that the output fails closed. None by
  // default. Throws like text_surfaces.
  virtual std::vector<Issue> visual_issues(const std::filesystem::path& path, PixelInspector* inspector,
                                           ArtifactResult& result) const {
    (void)path, (void)inspector, (void)result;
    return {};
  }
  // The output for the three checks. By default each check reads the path again. Throws like
  // text_surfaces where the kind parses the output when it is opened.
  virtual std::unique_ptr<OpenedOutput> open(const std::filesystem::path& path) const;
};

// The reader for an output of this suffix (case-insensitive), or nullptr when this build has
// none: such an output cannot be verified and must fail closed. A DICOM sidecar, known by its
// name, has a reader of its own.
const OutputReader* output_reader_for(const std::filesystem::path& path);

// The whole output as UTF-8 text, a leading byte-order mark removed. Throws std::runtime_error
// when it cannot be opened and UnsupportedFormatError when it is not valid UTF-8.
std::string read_utf8_output(const std::filesystem::path& path);

}  // namespace larkspan
