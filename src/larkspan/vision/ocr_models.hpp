// The pinned OCR model files, where the bundled copies live and the verified settings the OCR
// engine is built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/errors.hpp"

namespace larkspan {

// A bundled OCR model is missing or altered, or its folder cannot be found.
class OcrModelError : public LarkSpanError {
 public:
  using LarkSpanError::LarkSpanError;
  const char* kind_name() const noexcept override { return "OcrModelError"; }
};

// One file the OCR engine may run. Messages name a file by its reported name, which stays the
// same whichever release of the models is bundled; `file_name` is the file actually shipped.
struct PinnedOcrModel {
  std::string_view reported_name;
  std::string_view file_name;
  std::string_view sha256;  // 64 lower-case hexadecimal digits
};

// Detection, angle classification, recognition, then the recognition character list, in the
// order they are verified.
extern const std::vector<PinnedOcrModel> OCR_MODEL_HASHES;

// The settings an OCR engine is created from; nothing else chooses a model file.
struct OcrParameters {
  std::string log_level = "warning";
  std::filesystem::path detection_model;
  std::filesystem::path classification_model;
  std::filesystem::path recognition_model;
  std::filesystem::path character_list;
  int intra_op_threads = 2;
  int inter_op_threads = 1;
  bool cpu_memory_arena = false;
  // Load the models with their element-wise chains rewritten (see graph_rewrite.hpp); off only
  // to compare against the files as shipped.
  bool rewrite_graphs = true;
};

// The bundled model folder: an installed copy's <prefix>/share/larkspan/ocr-models, else the
// build tree's third_party/ocr-models; nullopt when neither is a folder.
std::optional<std::filesystem::path> bundled_ocr_model_folder();

// Checks every pinned file in `model_folder`, in table order, and returns the settings that
// name them. Throws OcrModelError with "OCR package location is unavailable" when the folder is
// nullopt, "bundled OCR model is missing: <reported name>" when a file is not a regular file,
// and "bundled OCR model checksum mismatch: <reported name>" when its SHA-256 differs.
OcrParameters verified_ocr_parameters(const std::optional<std::filesystem::path>& model_folder);

// The model file at `path` as an inference session is created from it: read once and checked
// against its pinned digest as read, so that what runs is what was verified, then with its graph
// rewritten when `rewrite_graph` is set. Throws OcrModelError with "bundled OCR model checksum
// mismatch: <reported name>" when the bytes differ from the pin or the file is none of the pinned
// models, and "bundled OCR model is unreadable: <reported name>" when verified bytes are no
// model the rewriter reads; std::system_error when the file cannot be read.
std::string loadable_ocr_model(const std::filesystem::path& path, bool rewrite_graph);

}  // namespace larkspan
