// A throwaway project (key, vault, journal, pseudonymizer) and a scriptable detector, so session,
// adapter, scanner and driver tests can run without the shipped rule and model packs.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "support/test_support.hpp"

namespace larkspan::testing {

// Finds every occurrence of scripted literals; residual scans see the text with approved values
// and generated tokens masked, as the ensemble does.
class LiteralDetector : public EntityDetector {
 public:
  struct Literal {
    std::string text;
    EntityType entity_type;
  };

  explicit LiteralDetector(std::vector<Literal> literals) : literals_(std::move(literals)) {}

  // Tests set the flag to play a missing model; the literals are still found either way.
  bool model_available() const override { return model_is_available; }
  std::optional<std::string> model_error() const override { return std::nullopt; }
  // The figure counts calls, so a batch adds one however many texts it holds, and resetting the
  // metrics leaves it unchanged.
  Json routing_metrics() const override { return Json{{"surfaces_seen", detect_calls + detect_many_calls}}; }
  void reset_routing_metrics() override {}
  void release_runtime() override {}

  bool always_residual = false;
  bool model_is_available = true;
  // Surfaces holding this text (when not empty) are flagged by the batch scan only, never
  // confirmed.
  std::string batch_only_literal;
  // Texts the residual checks flag when they read exactly this, never found by detection: what a
  // later reading sees anew (a label left alone on its line, say).
  std::vector<std::string> residual_only_texts;
  int detect_calls = 0;
  int detect_many_calls = 0;
  int residual_many_calls = 0;
  // Every text residual_detect was asked about, in order.
  std::vector<std::string> residual_texts;

 private:
  std::vector<Entity> do_detect(std::string_view text, const std::optional<std::string>&,
                                const AllowedEntityTypes& allowed) override {
    ++detect_calls;
    return find(text, allowed);
  }
  std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts, const HeaderList*, double,
                                                  const AllowedEntityTypes& allowed) override {
    ++detect_many_calls;
    std::vector<std::vector<Entity>> all;
    for (const std::string& text : texts) all.push_back(find(text, allowed));
    return all;
  }
  std::vector<Entity> do_residual_detect(std::string_view text, const ProtectedValueMatcher& approved,
                                         const AllowedEntityTypes& allowed) override {
    residual_texts.emplace_back(text);
    if (always_residual) return {Entity{EntityType::UNKNOWN_SENSITIVE, 0, 1, to_utf8(to_utf32(text).substr(0, 1)),
                                        1.0, Severity::HIGH, "test", "always"}};
    const std::string masked = mask_protected_values(text, approved);
    if (std::find(residual_only_texts.begin(), residual_only_texts.end(), masked) != residual_only_texts.end()) {
      return {Entity{EntityType::UNKNOWN_SENSITIVE, 0, 1, masked.substr(0, 1), 1.0, Severity::HIGH, "test", "later"}};
    }
    return find(masked, allowed);
  }
  std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                           const ProtectedValueMatcher& approved,
                                                           const AllowedEntityTypes& allowed) override {
    ++residual_many_calls;
    std::vector<std::vector<Entity>> all;
    for (const std::string& text : texts) {
      all.push_back(!batch_only_literal.empty() && text.find(batch_only_literal) != std::string::npos
                        ? std::vector<Entity>{Entity{EntityType::PERSON, 0, 1, "x", 1.0, Severity::HIGH, "test", "b"}}
                        : do_residual_detect(text, approved, allowed));
    }
    return all;
  }

  // Offsets are in code points, not bytes: in "张伟 MRN" the literal "MRN" starts at 3, although it
  // is byte 7.
  std::vector<Entity> find(std::string_view text, const AllowedEntityTypes& allowed) const {
    std::vector<Entity> found;
    const std::u32string characters = to_utf32(text);
    for (const Literal& literal : literals_) {
      // When no set of allowed types is given, every literal is searched for.
      if (allowed && !allowed->contains(literal.entity_type)) continue;
      const std::u32string needle = to_utf32(literal.text);
      // The search resumes one character on, so overlapping matches are reported: "aa" in "aaa"
      // gives 0 and 1.
      for (std::size_t at = characters.find(needle); at != std::u32string::npos; at = characters.find(needle, at + 1)) {
        found.push_back(Entity{literal.entity_type, static_cast<std::int64_t>(at),
                               static_cast<std::int64_t>(at + needle.size()), literal.text, 0.99, Severity::CRITICAL,
                               "test", "literal"});
      }
    }
    // Findings were gathered literal by literal, so they are put into text order here; the order
    // of equal starts is not fixed.
    std::sort(found.begin(), found.end(), [](const Entity& a, const Entity& b) { return a.start < b.start; });
    return found;
  }

  std::vector<Literal> literals_;
};

// The same fill always gives the same key, so a test can reopen stored state with it, or pass
// another fill to get a different key.
inline ProjectKey test_key(unsigned char fill = 42) {
  ProjectKey key;
  key.fill(fill);
  return key;
}

// Project state in a temporary folder with the staging root at <tmp>/stage.
struct TestProject {
  // Members are built from top to bottom: the folder must come before the vault and journal whose
  // paths lie in it, and the pseudonymizer after the three objects it works with. Destruction runs
  // the other way.
  TemporaryFolder folder;
  TraceFactory trace_factory{test_key()};
  EncryptedTraceVault vault{"LK-PROJ-TESTPROJECT1", test_key(), folder.path() / "vault.enc"};
  MappingJournal journal{folder.path() / "journal.sqlite3", test_key()};
  Pseudonymizer pseudonymizer{trace_factory, vault, &journal};

  AdapterContext context(EntityDetector& detector,
                         std::optional<EntityTypeSet> selection = std::nullopt) {
    // The context points at this project's journal, so the project must outlive it. No selection
    // means every entity type, while an empty set means none.
    return AdapterContext{folder.path() / "stage", trace_factory, vault, &journal, detector, pseudonymizer, {},
                          selection ? *selection
                                    : EntityTypeSet(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end())};
  }

  // An inventory item for a source file written into the temporary folder.
  InventoryItem source(const std::string& name, const std::string& bytes, FileKind kind = FileKind::TEXT,
                       const std::string& id = "LK-F-ABCDEFGHIJKL") {
    const std::filesystem::path path = folder.path() / "sources" / name;
    write_file(path, bytes);
    const std::string extension = path.extension().string();
    // The hash is a fixed word, not a digest of the bytes, and the kind is the caller's choice,
    // not drawn from the extension, which keeps its dot (".txt"). Tests with several sources
    // should pass different ids, because the default is the same each time.
    return InventoryItem{path, id, "hash", bytes.size(), kind, extension};
  }
};

}  // namespace larkspan::testing
