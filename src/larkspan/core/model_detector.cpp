/*
 * Checks a model pack folder on construction and answers detection requests with a list of
 * entities for each distinct margin. verify_pack decides whether the pack is usable and keeps the
 * reason in error_ when it is not. ensure_runtime is the gate before inference; when no runtime is
 * loaded it marks the detector unavailable, and callers still get results of the full shape, with
 * empty lists. detect and detect_many ask the variant functions for a single margin and take its
 * list out of the map.
 */
#include "larkspan/core/model_detector.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "larkspan/file_utils.hpp"
#include "larkspan/unicode_text.hpp"

namespace larkspan {
namespace {

constexpr std::string_view MODEL_FILE = "model_quantized.onnx";
constexpr std::string_view TOKENIZER_FILE = "tokenizer.json";
constexpr std::string_view CONFIG_FILE = "config.json";
constexpr std::string_view MANIFEST_FILE = "larkspan_model_manifest.json";

nlohmann::json read_json_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.filename().string());
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return nlohmann::json::parse(bytes.str());
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

// Keeps the order of first appearance and compares exactly: 0.1, 0.0, 0.1 gives 0.1, 0.0.
std::vector<double> distinct_margins(const std::vector<double>& margins) {
  std::vector<double> distinct;
  for (double margin : margins) {
    if (std::find(distinct.begin(), distinct.end(), margin) == distinct.end()) distinct.push_back(margin);
  }
  return distinct;
}

}  // namespace

// Several labels share one type, so the map cannot be read backwards. std::less<> lets a
// string_view be looked up without building a string.
const std::map<std::string, EntityType, std::less<>> MODEL_LABEL_MAP{
    {"givenname1", EntityType::PERSON},      {"givenname2", EntityType::PERSON},
    {"lastname1", EntityType::PERSON},       {"lastname2", EntityType::PERSON},
    {"lastname3", EntityType::PERSON},       {"person_name", EntityType::PERSON},
    {"building", EntityType::ADDRESS},       {"city", EntityType::ADDRESS},
    {"country", EntityType::ADDRESS},        {"geocoord", EntityType::ADDRESS},
    {"postcode", EntityType::ADDRESS},       {"secaddress", EntityType::ADDRESS},
    {"state", EntityType::ADDRESS},          {"street", EntityType::ADDRESS},
    {"street_address", EntityType::ADDRESS}, {"bod", EntityType::DATE},
    {"date", EntityType::DATE},              {"time", EntityType::DATE},
    {"date_of_birth", EntityType::DATE},     {"idcard", EntityType::GOVERNMENT_ID},
    {"socialnumber", EntityType::GOVERNMENT_ID}, {"government_id", EntityType::GOVERNMENT_ID},
    {"tel", EntityType::PHONE},              {"phone_number", EntityType::PHONE},
    {"email", EntityType::EMAIL},            {"email_address", EntityType::EMAIL},
    {"cardissuer", EntityType::ORGANIZATION}, {"driverlicense", EntityType::LICENSE},
    {"ip", EntityType::IP_ADDRESS},          {"pass", EntityType::SECRET},
    {"passport", EntityType::PASSPORT},      {"username", EntityType::ACCOUNT},
};

// Must stay below MODEL_LABEL_MAP: objects in one source file are initialised in the order of
// their definitions, and an earlier set would read a map that is not yet built.
const std::set<EntityType> MODEL_ENTITY_TYPES = [] {
  std::set<EntityType> types;
  for (const auto& [label, type] : MODEL_LABEL_MAP) types.insert(type);
  return types;
}();

// Takes half of the logical processors, held between 1 and MAX_MODEL_CPU_THREADS. Zero, which
// hardware_concurrency returns when it cannot tell, counts as 2 and gives 1; a single processor
// gives 1 / 2 = 0, which is raised to 1.
int model_cpu_threads(unsigned logical_processors) {
  const unsigned count = logical_processors == 0 ? 2 : logical_processors;
  return static_cast<int>(std::clamp(count / 2, 1U, static_cast<unsigned>(MAX_MODEL_CPU_THREADS)));
}

OnnxPIIDetector::OnnxPIIDetector(std::filesystem::path model_dir, double threshold)
    : model_dir_(std::move(model_dir)), threshold_(threshold) {
  // An unusable pack ends up in error_ rather than as an exception, so a detector can be built for
  // a folder that holds no model.
  verify_pack();
}

void OnnxPIIDetector::verify_pack() {
  for (std::string_view name : {MODEL_FILE, TOKENIZER_FILE, CONFIG_FILE}) {
    std::error_code ignored;
    // With the error_code form, a file whose status cannot be read counts as missing instead of
    // throwing outside the try block.
    if (!std::filesystem::is_regular_file(model_dir_ / name, ignored)) {
      error_ = "model pack files are missing";
      return;
    }
  }
  try {
    const nlohmann::json config = read_json_file(model_dir_ / CONFIG_FILE);
    const std::filesystem::path manifest_path = model_dir_ / MANIFEST_FILE;
    // The manifest is optional: without one no digest is expected and the version becomes
    // "unmanifested".
    const nlohmann::json manifest =
        std::filesystem::exists(manifest_path) ? read_json_file(manifest_path) : nlohmann::json::object();
    const std::pair<std::string_view, std::string_view> digests[] = {
        {MODEL_FILE, "model_sha256"}, {TOKENIZER_FILE, "tokenizer_sha256"}, {CONFIG_FILE, "config_sha256"}};
    for (const auto& [file, key] : digests) {
      // An absent or empty digest skips the comparison for that file. A digest that is not a
      // string throws and makes the pack unusable.
      const std::string expected = manifest.value(std::string(key), std::string());
      if (!expected.empty() && sha256_file(model_dir_ / file) != expected) {
        throw std::runtime_error("model pack checksum mismatch: " + std::string(file));
      }
    }
    // Filled apart and moved in at the end, so a bad entry leaves labels_ untouched. Indexes are
    // object keys in JSON and therefore text: "12" becomes 12, and text that does not start with a
    // number throws.
    std::map<std::int64_t, std::string> labels;
    for (const auto& [index, name] : config.at("id2label").items()) {
      labels.emplace(std::stoll(index), name.get<std::string>());
    }
    labels_ = std::move(labels);
    const auto version = manifest.find("version");
    if (version == manifest.end()) {
      version_ = "unmanifested";
    } else {
      // A version of another JSON type is kept as its JSON text, so the number 3 becomes "3".
      version_ = version->is_string() ? version->get<std::string>() : version->dump();
    }
    // Comes after every step that can throw, so a pack that fails a check is not marked available.
    available_ = true;
    error_.reset();
  } catch (const std::exception& failure) {
    error_ = failure.what();
  }
}

bool OnnxPIIDetector::ensure_runtime() {
  if (runtime_loaded()) return true;
  if (!available_) return false;
  const std::lock_guard<std::mutex> lock(load_lock_);
  // Asked again because another thread may have loaded the runtime while this one waited for the
  // lock.
  if (runtime_loaded()) return true;
  // No inference runtime is linked into this build: a verified pack cannot be run.
  cpu_threads_ = 0;
  // Later calls now return at the test of available_, before taking the lock.
  available_ = false;
  error_ = "model inference runtime is not part of this build";
  return false;
}

std::vector<Entity> OnnxPIIDetector::detect(std::string_view text, double threshold_margin) {
  MarginFindings variants = detect_variants(text, {threshold_margin});
  return std::move(variants[threshold_margin]);
}

MarginFindings OnnxPIIDetector::detect_variants(std::string_view text, const std::vector<double>& margins) {
  MarginFindings findings;
  // The subscript alone creates the empty list, so every requested margin has a key even when
  // nothing is found.
  for (double margin : distinct_margins(margins)) findings[margin];
  if (findings.empty() || is_blank(text)) return findings;
  ensure_runtime();
  return findings;
}

MarginBatchFindings OnnxPIIDetector::detect_many_variants(const std::vector<std::string>& texts,
                                                          const std::vector<double>& margins) {
  MarginBatchFindings batch;
  // Each margin gets one list per text before any early return, so a caller can read
  // batch[margin][i] without testing whether it exists.
  for (double margin : distinct_margins(margins)) batch[margin] = std::vector<std::vector<Entity>>(texts.size());
  if (batch.empty()) return batch;
  // True for an empty list of texts too, which therefore does not ask for the runtime.
  const bool all_blank = std::all_of(texts.begin(), texts.end(), [](const std::string& text) { return is_blank(text); });
  if (all_blank || !ensure_runtime()) return batch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    MarginFindings one = detect_variants(texts[i], margins);
    // Both maps take their keys from the same margins, so this replaces an existing empty list at
    // the index of its text.
    for (auto& [margin, findings] : one) batch[margin][i] = std::move(findings);
  }
  return batch;
}

std::vector<std::vector<Entity>> OnnxPIIDetector::detect_many(const std::vector<std::string>& texts,
                                                              double threshold_margin) {
  MarginBatchFindings variants = detect_many_variants(texts, {threshold_margin});
  return std::move(variants[threshold_margin]);
}

void OnnxPIIDetector::release_runtime() {
  // The lock that ensure_runtime holds when it writes cpu_threads_.
  const std::lock_guard<std::mutex> lock(load_lock_);
  cpu_threads_ = 0;
}

void OnnxPIIDetector::reset_statistics() {
  load_count_ = 0;
  inference_calls_ = 0;
  inferred_surfaces_ = 0;
}

int OnnxPIIDetector::model_cpu_threads() const {
  // The qualified name is needed because the member function hides the free function of the same
  // name.
  return larkspan::model_cpu_threads(std::thread::hardware_concurrency());
}

}  // namespace larkspan
