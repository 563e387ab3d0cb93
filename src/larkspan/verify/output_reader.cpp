/*
 * Chooses the reader for an output from its file name and supplies what readers share. The caller
 * asks for a reader by path, then opens the output; unless a reader overrides the opening, it gets
 * a small object that keeps the path and passes each check back to that reader, which reads the
 * file anew. The other helpers collect surfaces into a list and load a file as UTF-8 text.
 */
#include "larkspan/verify/output_reader.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/verify/delimited_output_reader.hpp"
#include "larkspan/verify/dicom_output_reader.hpp"
#include "larkspan/verify/dicom_sidecar_reader.hpp"
#include "larkspan/verify/image_output_reader.hpp"
#include "larkspan/verify/text_output_reader.hpp"
#include "larkspan/verify/workbook_output_reader.hpp"

namespace larkspan {
namespace fs = std::filesystem;

const OutputReader* output_reader_for(const fs::path& path) {
  // The readers live until the program ends, so the returned pointer is never the caller's to
  // delete.
  static const TextOutputReader text;
  static const DelimitedOutputReader csv(',');
  static const DelimitedOutputReader tsv('\t');
  static const DicomOutputReader dicom;
  static const WorkbookOutputReader xlsx;
  static const DicomSidecarReader dicom_sidecar;
  static const ImageOutputReader image;
  // The name is tested before the suffix: a sidecar ends in ".txt", so the table would give it the
  // plain text reader.
  if (is_dicom_sidecar_name(path.filename().string())) return &dicom_sidecar;
  static const std::map<std::string, const OutputReader*, std::less<>> readers = {
      {".md", &text},   {".txt", &text}, {".html", &text}, {".json", &text},
      {".jsonl", &text}, {".csv", &csv}, {".tsv", &tsv}, {".xlsx", &xlsx},
      {".dcm", &dicom}, {".dicom", &dicom}, {".png", &image}, {".tif", &image},
      {".tiff", &image}, {".jpg", &image}, {".jpeg", &image}, {".bmp", &image},
  };
  const std::string suffix = path.extension().string();
  // Folding makes ".DCM" find ".dcm". A suffix that is not valid UTF-8 is looked up unfolded,
  // matches no key and gives nullptr.
  const auto found = readers.find(is_valid_utf8(suffix) ? case_fold(suffix) : suffix);
  return found != readers.end() ? found->second : nullptr;
}

namespace {

// Holds the reader by reference, so the reader must outlive it; the path is its own copy.
class OutputAtPath : public OpenedOutput {
 public:
  OutputAtPath(const OutputReader& reader, fs::path path) : reader_(reader), path_(std::move(path)) {}
  void read_surfaces(const TextSurfaceSink& sink) override { reader_.read_surfaces(path_, sink); }
  std::vector<IssueCode> container_issues(const EntityTypeSet& selected_entity_types) override {
    return reader_.container_issues(path_, selected_entity_types);
  }
  std::vector<Issue> visual_issues(PixelInspector* inspector, ArtifactResult& result) override {
    return reader_.visual_issues(path_, inspector, result);
  }

 private:
  const OutputReader& reader_;
  fs::path path_;
};

}  // namespace

std::unique_ptr<OpenedOutput> OutputReader::open(const fs::path& path) const {
  return std::make_unique<OutputAtPath>(*this, path);
}

std::vector<TextSurface> OutputReader::text_surfaces(const fs::path& path) const {
  std::vector<TextSurface> surfaces;
  read_surfaces(path, [&surfaces](TextSurface& surface) {
    surfaces.push_back(std::move(surface));
    // Never asks the reader to stop, so the whole output's text is held in memory at once.
    return true;
  });
  return surfaces;
}

std::string read_utf8_output(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open output");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // Only a mark at the very start is removed, and only one; the same three bytes further on stay
  // part of the text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!is_valid_utf8(text)) throw UnsupportedFormatError("output is not valid UTF-8");
  return text;
}

}  // namespace larkspan
