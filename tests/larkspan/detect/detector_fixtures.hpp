// A small rule pack and a scripted model detector, so ensemble tests do not depend on the
// contents of the shipped rule pack or on a model pack.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/detect/rule_pack.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "support/test_support.hpp"

namespace larkspan::testing {

// Rules for a Chinese name after a label, mobiles, MRNs, ISO dates, facilities, one clinical
// department and long Base32-looking runs (to collide with generated tokens).
inline std::shared_ptr<const RulePack> small_rule_pack(const std::string& extra_rules = "") {
  const TemporaryFolder folder;
  // JSON decodes each doubled backslash once, so \\d reaches the regex engine as \d. extra_rules
  // is spliced in straight after the last rule object, so a non-empty value has to begin with a
  // comma, as in , {"id": ...}. The closing ]} is appended here and must not be part of it.
  const std::string rules = R"json({"pack_id": "test", "version": "1", "rules": [
    {"id": "cn_name", "entity_type": "PERSON", "severity": 5, "confidence": 0.9,
     "pattern": "(?:姓名|患者)[:：]?\\s*([\\x{4e00}-\\x{9fff}]{2,4})", "group": 1, "validator": "cn_person_name"},
    {"id": "en_name", "entity_type": "PERSON", "severity": 5, "confidence": 0.9,
     "pattern": "Patient Name:\\s*([A-Z][a-z]+ [A-Z][a-z]+)", "group": 1},
    {"id": "mobile", "entity_type": "PHONE", "severity": 5, "confidence": 0.95, "pattern": "(?<!\\d)1[3-9]\\d{9}(?!\\d)"},
    {"id": "mrn", "entity_type": "PATIENT_ID", "severity": 5, "confidence": 0.95,
     "pattern": "MRN[:：]\\s*([A-Z]{2}\\d{5})", "group": 1},
    {"id": "iso_date", "entity_type": "DATE", "severity": 4, "confidence": 0.9, "pattern": "\\d{4}-\\d{2}-\\d{2}"},
    {"id": "facility", "entity_type": "FACILITY", "severity": 4, "confidence": 0.8,
     "pattern": "[\\x{4e00}-\\x{9fff}]{2,6}医院"},
    {"id": "department", "entity_type": "FACILITY", "severity": 3, "confidence": 0.6, "pattern": "心内科"},
    {"id": "code_run", "entity_type": "UNKNOWN_SENSITIVE", "severity": 3, "confidence": 0.5,
     "pattern": "[A-Z2-7]{10,}"})json" + extra_rules + "]}";
  write_file(folder.path() / "rules.json", rules);
  // The folder is a local declared first, so it outlives this load, which reads the file just
  // written.
  return std::make_shared<const RulePack>(RulePack::load(folder.path() / "rules.json"));
}

// A model that is always available and finds scripted literals; it records what it infers.
class ScriptedModel : public OnnxPIIDetector {
 public:
  struct Script {
    // Keep this non-empty: an empty literal would match at every position and yield zero-length
    // findings.
    std::string literal;
    EntityType entity_type;
    Severity severity;
    double confidence;
  };

  // The base gets a path that is not meant to exist; the overrides below answer from the script
  // instead.
  explicit ScriptedModel(std::vector<Script> script)
      : OnnxPIIDetector("/nonexistent/larkspan-model"), script_(std::move(script)) {}

  bool available() const override { return true; }

  // Records the text once however many margins are asked for. The findings under each margin
  // differ only in their margin metadata.
  MarginFindings detect_variants(std::string_view text, const std::vector<double>& margins) override {
    inferred_texts.emplace_back(text);
    MarginFindings findings;
    for (double margin : margins) findings[margin] = find(text, margin);
    return findings;
  }

  MarginBatchFindings detect_many_variants(const std::vector<std::string>& texts,
                                           const std::vector<double>& margins) override {
    MarginBatchFindings batch;
    // Sizing every margin's list first keeps slot i aligned with texts[i], even when a text has no
    // findings.
    for (double margin : margins) batch[margin].resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Going through detect_variants logs each text in input order: two texts and three margins
      // add two entries to inferred_texts, not six.
      for (auto& [margin, findings] : detect_variants(texts[i], margins)) batch[margin][i] = std::move(findings);
    }
    return batch;
  }

  std::vector<std::string> inferred_texts;

 private:
  std::vector<Entity> find(std::string_view text, double margin) const {
    std::vector<Entity> findings;
    // Offsets count code points, not UTF-8 bytes: 张三 in 患者张三 is reported as 2 to 4, end exclusive.
    const std::u32string characters = to_utf32(text);
    // Findings come out in script order, then by position, so the list as a whole need not be
    // sorted by offset.
    for (const Script& item : script_) {
      const std::u32string literal = to_utf32(item.literal);
      // Stepping by one keeps overlapping matches: aa in aaa gives 0 to 2 and 1 to 3.
      for (std::size_t at = characters.find(literal); at != std::u32string::npos; at = characters.find(literal, at + 1)) {
        Entity finding{item.entity_type, static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + literal.size()),
                       item.literal, item.confidence, item.severity, "onnx-pii", "model:scripted"};
        finding.metadata["margin"] = margin;
        findings.push_back(finding);
      }
    }
    return findings;
  }

  std::vector<Script> script_;
};

}  // namespace larkspan::testing
