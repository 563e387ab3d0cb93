/*
 * Runs either the rule pack or the whole ensemble behind one detection call. The choice rests on a
 * single static pointer: it is null until evaluate_whole_ensemble fills it, and both detection and
 * naming test it on each call. Findings from the rule pack pass through resolve_overlaps here,
 * while the ensemble's result is returned as it comes.
 */
#include "eval/evaluated_detector.hpp"

#include <algorithm>

#include <memory>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/detect/rule_pack.hpp"

namespace larkspan::evaluation {
namespace {

std::unique_ptr<DetectorEnsemble>& ensemble() {
  static std::unique_ptr<DetectorEnsemble> instance;
  return instance;
}

// Loaded once, on first use; the report name needs it in ensemble mode too.
const RulePack& pack() {
  static const RulePack instance = RulePack::load_default();
  return instance;
}

// Keeps the strongest of overlapping findings, ranked as the ensemble ranks them: severity,
// then span length, then confidence, then the earlier start.
std::vector<Entity> resolve_overlaps(std::vector<Entity> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Entity& a, const Entity& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.start < b.start;
  });
  std::vector<Entity> kept;
  // Compares only with findings already kept, so a weak finding survives if the one it overlaps
  // was itself dropped. Ends are exclusive: 3 to 6 and 6 to 9 do not overlap.
  for (Entity& candidate : findings) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Entity& other) {
      return candidate.start < other.end && other.start < candidate.end;
    });
    if (!overlaps) kept.push_back(std::move(candidate));
  }
  std::sort(kept.begin(), kept.end(), [](const Entity& a, const Entity& b) { return a.start < b.start; });
  return kept;
}

}  // namespace

void evaluate_whole_ensemble() { ensemble() = std::make_unique<DetectorEnsemble>(); }

std::vector<Entity> evaluated_detect(std::string_view text) {
  if (ensemble()) return ensemble()->detect(text);
  return resolve_overlaps(pack().detect(text));
}

std::string evaluated_detector_name() {
  std::string name = "rule pack " + pack().pack_id() + " " + pack().version();
  if (ensemble()) {
    const OnnxPIIDetector& model = ensemble()->model_detector();
    name = "detector ensemble: " + name + ", model " + model.version() +
           (model.available() ? "" : " (unavailable: " + model.error().value_or("") + ")");
  }
  return name;
}

}  // namespace larkspan::evaluation
