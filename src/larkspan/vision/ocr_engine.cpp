/*
 * Finds and reads the lines of text in an image by chaining three ONNX Runtime sessions that share
 * one set of options. Detection gives boxes, each box is cut out as a crop, and the crops are
 * sorted by shape and sent through the other two models in small batches. In each batch,
 * classification may turn crops in place, so it has to run before recognition reads them. Results
 * are stored by crop index, which keeps text and box paired although batches run in width order.
 * The finished blocks are sorted into reading order at the end.
 */
#include "larkspan/vision/ocr_engine.hpp"

#include <onnxruntime_cxx_api.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <string>

#include "larkspan/base/onnx_environment.hpp"
#include "larkspan/vision/text_detection.hpp"
#include "larkspan/vision/text_recognition.hpp"

namespace larkspan {
namespace {

// Crops are recognised and classified in batches of similar width.
constexpr std::size_t LINE_BATCH_SIZE = 6;

// One model's session with the names of its single input and output.
struct ModelSession {
  Ort::Session session{nullptr};
  std::string input_name;
  std::string output_name;

  ModelSession(const std::filesystem::path& model, const Ort::SessionOptions& options, bool rewrite_graph)
      : session(load(model, options, rewrite_graph)) {
    // Exactly one input is required because run feeds one tensor. Further outputs are tolerated,
    // since only output 0 is requested.
    if (session.GetInputCount() != 1 || session.GetOutputCount() < 1) {
      throw std::runtime_error("OCR model has unexpected inputs or outputs: " + model.filename().string());
    }
    Ort::AllocatorWithDefaultOptions allocator;
    // The allocated name is freed at the end of the statement, so it is copied into a string that
    // the session's callers can keep using.
    input_name = session.GetInputNameAllocated(0, allocator).get();
    output_name = session.GetOutputNameAllocated(0, allocator).get();
  }

  static Ort::Session load(const std::filesystem::path& model, const Ort::SessionOptions& options, bool rewrite_graph) {
    // The bytes need to live only until the session is built: the runtime parses the model during
    // construction.
    const std::string bytes = loadable_ocr_model(model, rewrite_graph);
    return Ort::Session(onnx_environment(), bytes.data(), bytes.size(), options);
  }

  // Runs on an N x 3 x H x W tensor; the output stays in the runtime's buffer, read in place.
  Ort::Value run(std::vector<float>& input, const std::array<std::int64_t, 4>& shape) {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // The tensor wraps the caller's vector without copying it, so `input` has to stay alive and
    // unresized until Run returns.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* input_names[] = {input_name.c_str()};
    const char* output_names[] = {output_name.c_str()};
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    // Ort::Value cannot be copied, and an element of a vector is not moved out implicitly, hence
    // the explicit move.
    return std::move(outputs.at(0));
  }
};

Ort::SessionOptions session_options(const OcrParameters& parameters) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(parameters.intra_op_threads);
  options.SetInterOpNumThreads(parameters.inter_op_threads);
  // Operators run one after another, so parallel work comes from the intra-op threads inside an
  // operator.
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  // Only the exact text "warning" selects warnings; any other level, "info" included, logs errors
  // only.
  options.SetLogSeverityLevel(parameters.log_level == "warning" ? ORT_LOGGING_LEVEL_WARNING : ORT_LOGGING_LEVEL_ERROR);
  // Without the arena, memory is given back after use instead of being held for the next run, at
  // the price of more allocations.
  if (!parameters.cpu_memory_arena) options.DisableCpuMemArena();
  // The full level's blocked convolution layout is what makes these models fast on x86.
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Idle workers block instead of spinning: each of the three sessions has its own worker, and
  // on two cores a spinning one takes the core from the session that is running.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  // No execution provider is appended: the CPU provider is the only one.
  return options;
}

// Width over height, so 300 x 40 pixels gives 7.5. The lower bound of 1 keeps a crop without rows
// from dividing by zero.
double width_ratio(const cv::Mat& crop) { return static_cast<double>(crop.cols) / std::max(1, crop.rows); }

// Reading order: by the top-left corner, top to bottom, then left to right.
bool reads_before(const OcrBlock& a, const OcrBlock& b) {
  // The heights are compared exactly: a line at y 100 precedes one at y 101 even if it lies
  // further right. A tolerance here would break the transitive order that sorting requires.
  if (a.points[0][1] != b.points[0][1]) return a.points[0][1] < b.points[0][1];
  return a.points[0][0] < b.points[0][0];
}

}  // namespace

// Defined here so that the header needs no ONNX Runtime types. The constructor fills the members
// by position, so their order has to match its list.
struct OcrEngine::Sessions {
  ModelSession detection;
  ModelSession classification;
  ModelSession recognition;
  std::vector<std::string> classes;

  std::vector<TextQuad> detect(const cv::Mat& rgb) {
    const cv::Size input_size = detection_input_size(rgb.size());
    std::vector<float> input = detection_input(rgb, input_size);
    // The tensor shape takes height before width, the reverse of cv::Size.
    Ort::Value map = detection.run(input, {1, 3, input_size.height, input_size.width});
    const std::vector<std::int64_t> shape = map.GetTensorTypeAndShapeInfo().GetShape();
    // The matrix below trusts the pointer for height x width floats, so a smaller output would be
    // read past its end without this check.
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] != input_size.height || shape[3] != input_size.width) {
      throw std::runtime_error("OCR detection model returned an unexpected shape");
    }
    // This matrix is only a view of the runtime's buffer; `map` has to outlive it.
    const cv::Mat probability(input_size, CV_32F, map.GetTensorMutableData<float>());
    // The image size goes along because read cuts the boxes out of the full image, not out of the
    // resized input.
    return text_boxes_from_probability(probability, rgb.size());
  }

  // Turns the upside-down crops among `batch` (indexes into `crops`) the right way up.
  void classify(std::vector<cv::Mat>& crops, const std::vector<std::size_t>& batch) {
    std::vector<cv::Mat> members;
    // Copying a cv::Mat copies its header and shares the pixels, so gathering the batch is cheap.
    for (std::size_t index : batch) members.push_back(crops[index]);
    std::vector<float> input = line_batch_input(members, CLASSIFICATION_HEIGHT, CLASSIFICATION_WIDTH);
    const auto count = static_cast<std::int64_t>(members.size());
    const Ort::Value output = classification.run(input, {count, 3, CLASSIFICATION_HEIGHT, CLASSIFICATION_WIDTH});
    const std::vector<std::int64_t> shape = output.GetTensorTypeAndShapeInfo().GetShape();
    const float* scores = output.GetTensorData<float>();
    if (shape.size() != 2 || shape[0] != count || shape[1] != 2) {
      throw std::runtime_error("OCR classification model returned an unexpected shape");
    }
    for (std::size_t n = 0; n < batch.size(); ++n) {
      // Each crop has two scores and the second is the one for upside down: for n = 2 that is
      // scores[5]. The turned crop replaces the old one in `crops`, where recognise picks it up.
      if (scores[n * 2 + 1] >= CLASSIFICATION_ROTATE_THRESHOLD) cv::rotate(crops[batch[n]], crops[batch[n]], cv::ROTATE_180);
    }
  }

  std::vector<RecognisedText> recognise(const std::vector<cv::Mat>& crops, const std::vector<std::size_t>& batch) {
    std::vector<cv::Mat> members;
    // The batch width starts from the minimum ratio, so very short lines are still given
    // RECOGNITION_MIN_WIDTH.
    double widest = static_cast<double>(RECOGNITION_MIN_WIDTH) / RECOGNITION_HEIGHT;
    for (std::size_t index : batch) {
      members.push_back(crops[index]);
      widest = std::max(widest, width_ratio(crops[index]));
    }
    // One width serves the whole batch: ratios 4.0 and 5.5 give 5.5 times the height, if that
    // exceeds the minimum. Rounding up keeps the widest crop from losing a fraction of a pixel.
    const int width = static_cast<int>(std::ceil(RECOGNITION_HEIGHT * widest));
    std::vector<float> input = line_batch_input(members, RECOGNITION_HEIGHT, width);
    const auto count = static_cast<std::int64_t>(members.size());
    const Ort::Value output = recognition.run(input, {count, 3, RECOGNITION_HEIGHT, width});
    const std::vector<std::int64_t> shape = output.GetTensorTypeAndShapeInfo().GetShape();
    const float* probabilities = output.GetTensorData<float>();
    // The last dimension has to equal the number of classes, because decoding uses a position in
    // it as an index into `classes`. The number of steps is taken from the model as it comes.
    if (shape.size() != 3 || shape[0] != count || shape[2] != static_cast<std::int64_t>(classes.size())) {
      throw std::runtime_error("OCR recognition model returned an unexpected shape");
    }
    const auto steps = static_cast<std::size_t>(shape[1]);
    std::vector<RecognisedText> texts;
    for (std::size_t n = 0; n < members.size(); ++n) {
      // Each crop owns a block of steps x classes floats. With 40 steps and 100 classes, crop 2
      // starts at float 8000.
      texts.push_back(ctc_greedy_decode(probabilities + n * steps * classes.size(), steps, classes));
    }
    return texts;
  }
};

OcrEngine::OcrEngine(const OcrParameters& parameters) {
  const Ort::SessionOptions options = session_options(parameters);
  const bool rewrite = parameters.rewrite_graphs;
  // The braces evaluate left to right, so the first model that fails decides the exception.
  // `sessions_` is assigned only once all four parts exist.
  sessions_ = std::unique_ptr<Sessions>(new Sessions{ModelSession(parameters.detection_model, options, rewrite),
                                                     ModelSession(parameters.classification_model, options, rewrite),
                                                     ModelSession(parameters.recognition_model, options, rewrite),
                                                     read_recognition_classes(parameters.character_list)});
}

// Defined where Sessions is complete, which unique_ptr needs in order to delete it.
OcrEngine::~OcrEngine() = default;

std::vector<OcrBlock> OcrEngine::read(const cv::Mat& rgb) {
  std::vector<TextQuad> boxes = sessions_->detect(rgb);
  std::vector<cv::Mat> crops;
  std::vector<TextQuad> kept_boxes;
  for (const TextQuad& box : boxes) {
    cv::Mat crop = crop_text_box(rgb, box);
    // A box without a usable crop is dropped together with its crop, so index i means the same
    // line in `crops`, `kept_boxes` and `texts`.
    if (crop.empty()) continue;
    crops.push_back(std::move(crop));
    kept_boxes.push_back(box);
  }

  // Similar widths share a batch, so that little of each batch is padding.
  std::vector<std::size_t> order(crops.size());
  // Indexes are sorted instead of the crops, which leaves the pairing with the boxes intact.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return width_ratio(crops[a]) < width_ratio(crops[b]); });
  std::vector<RecognisedText> texts(crops.size());
  // 14 crops make batches of 6, 6 and 2. With no crops the loop does not run and the result is
  // empty.
  for (std::size_t first = 0; first < order.size(); first += LINE_BATCH_SIZE) {
    const std::vector<std::size_t> batch(order.begin() + static_cast<std::ptrdiff_t>(first),
                                         order.begin() + static_cast<std::ptrdiff_t>(std::min(first + LINE_BATCH_SIZE, order.size())));
    // A half turn leaves width and height as they were, so the width order still holds after
    // classification.
    sessions_->classify(crops, batch);
    std::vector<RecognisedText> recognised = sessions_->recognise(crops, batch);
    // Puts each text back at its crop's index: if a batch is {2, 0, 1}, its first result goes to
    // texts[2].
    for (std::size_t n = 0; n < batch.size(); ++n) texts[batch[n]] = std::move(recognised[n]);
  }

  std::vector<OcrBlock> blocks;
  for (std::size_t i = 0; i < kept_boxes.size(); ++i) {
    if (texts[i].text.empty()) continue;
    OcrBlock block;
    for (const cv::Point2f& corner : kept_boxes[i]) block.points.push_back({corner.x, corner.y});
    block.text = std::move(texts[i].text);
    block.score = texts[i].score;
    blocks.push_back(std::move(block));
  }
  // Blocks with equal corners keep the order in which detection gave them.
  std::stable_sort(blocks.begin(), blocks.end(), reads_before);
  return blocks;
}

}  // namespace larkspan
