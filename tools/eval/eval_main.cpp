// Character-level recall and precision per category of the evaluated detector over synthetic
// documents with gold spans.
// Usage: larkspan-eval [--seed N] [--documents N] [--input FILE.jsonl] [--errors N] [--ensemble 1]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "eval/evaluated_detector.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "synthetic/synthetic_corpus.hpp"

namespace {

using larkspan::Entity;
using larkspan::EntityType;
using larkspan::synthetic::GoldSpan;
using larkspan::synthetic::SyntheticDocument;

// Counters for one row of the report. The first three count characters and the last two count
// whole spans; recall is correct over gold, and precision is correct over predicted.
struct Tally {
  std::int64_t gold = 0;
  std::int64_t predicted = 0;
  std::int64_t correct = 0;
  std::int64_t gold_spans = 0;
  std::int64_t covered_spans = 0;  // every character flagged, whatever the type
};

// Rows held to the quality bar: structured categories and names after labels.
const std::vector<std::string> BAR_ROWS = {"PERSON (labelled)", "PROVIDER (labelled)", "PATIENT_ID", "GOVERNMENT_ID",
                                           "PASSPORT",          "PHONE",               "EMAIL",      "DATE",
                                           "URL",               "IP_ADDRESS"};

// The result is both the map key and the printed name, and BAR_ROWS is matched against it
// literally, so the suffixes have to stay the same in both places.
std::string row_of(EntityType type, bool labelled) {
  std::string row(larkspan::to_string(type));
  if (type == EntityType::PERSON || type == EntityType::PROVIDER) row += labelled ? " (labelled)" : " (unlabelled)";
  return row;
}

// Shows up to 12 characters of context on each side, cut at the ends of the text: a span 5 to 8 in
// a text of 40 characters prints characters 0 to 20 with brackets around 5 to 8. The span must lie
// inside the text.
std::string excerpt(const std::u32string& text, std::int64_t start, std::int64_t end) {
  const std::int64_t from = std::max<std::int64_t>(0, start - 12);
  const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(text.size()), end + 12);
  std::u32string out = text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(start - from)) + U"[" +
                       text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)) + U"]" +
                       text.substr(static_cast<std::size_t>(end), static_cast<std::size_t>(to - end));
  // Line breaks and tabs become spaces so that each reported error stays on one line.
  for (char32_t& c : out) {
    if (c == U'\n' || c == U'\t') c = U' ';
  }
  return larkspan::to_utf8(out);
}

// Text, spans and their offsets and types are required, and at throws without them. A span that
// doesn't say whether it is labelled counts as labelled, which puts names into the rows held to
// the bar. Offsets are code points within the text, because main uses them as indexes.
SyntheticDocument from_json(const larkspan::Json& line) {
  SyntheticDocument document;
  document.kind = line.value("kind", "");
  document.language = line.value("language", "");
  document.text = line.at("text").get<std::string>();
  for (const auto& span : line.at("spans")) {
    document.spans.push_back(GoldSpan{span.at("start").get<std::int64_t>(), span.at("end").get<std::int64_t>(),
                                      larkspan::entity_type_from_string(span.at("entity_type").get<std::string>()),
                                      span.value("labelled", true)});
  }
  return document;
}

}  // namespace

// Exits with 0 when the quality bar is met, 1 when it is not, and 2 for an unknown option or an
// unreadable input file.
int main(int argc, char** argv) {
  std::uint64_t seed = 20260803;
  long documents = 2000;
  long show_errors = 0;
  std::string input;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--documents") {
      documents = std::strtol(argv[i + 1], nullptr, 10);
    } else if (option == "--input") {
      input = argv[i + 1];
    } else if (option == "--errors") {
      show_errors = std::strtol(argv[i + 1], nullptr, 10);
    } else if (option == "--ensemble") {
      // Takes effect during option parsing and so before the first detection; a value other than 1
      // leaves the rule pack in use.
      if (std::string(argv[i + 1]) == "1") larkspan::evaluation::evaluate_whole_ensemble();
    } else {
      std::cerr << "usage: larkspan-eval [--seed N] [--documents N] [--input FILE.jsonl] [--errors N] [--ensemble 1]\n";
      return 2;
    }
  }

  std::vector<SyntheticDocument> corpus;
  if (!input.empty()) {
    std::ifstream stream(input);
    if (!stream) {
      std::cerr << "cannot read " << input << "\n";
      return 2;
    }
    for (std::string line; std::getline(stream, line);) {
      if (!line.empty()) corpus.push_back(from_json(larkspan::Json::parse(line)));
    }
  } else {
    // Seed and document count matter only here; with --input they have no effect.
    larkspan::synthetic::SyntheticCorpus generator(seed);
    for (long i = 0; i < documents; ++i) corpus.push_back(generator.next());
  }

  std::map<std::string, Tally> tallies;
  Tally any;
  long misses_shown = 0;
  long false_shown = 0;
  std::int64_t characters = 0;
  for (const SyntheticDocument& document : corpus) {
    // Gold spans and findings are in code points, so the UTF-32 form lets an offset serve directly
    // as an index.
    const std::u32string text = larkspan::to_utf32(document.text);
    characters += static_cast<std::int64_t>(text.size());
    // Maps each character to the gold span covering it, or null. Where spans overlap, the later
    // one wins. The pointers refer to elements of document.spans, which must not change while they
    // are in use.
    std::vector<const GoldSpan*> gold(text.size(), nullptr);
    for (const GoldSpan& span : document.spans) {
      for (std::int64_t i = span.start; i < span.end; ++i) gold[static_cast<std::size_t>(i)] = &span;
    }
    const std::vector<Entity> found = larkspan::evaluation::evaluated_detect(document.text);
    std::vector<const Entity*> predicted(text.size(), nullptr);
    for (const Entity& entity : found) {
      for (std::int64_t i = entity.start; i < entity.end; ++i) predicted[static_cast<std::size_t>(i)] = &entity;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      const GoldSpan* g = gold[i];
      const Entity* p = predicted[i];
      if (g != nullptr) ++tallies[row_of(g->entity_type, g->labelled)].gold;
      if (g != nullptr) ++any.gold;
      if (p != nullptr) ++any.predicted;
      if (g != nullptr && p != nullptr) ++any.correct;
      if (p != nullptr) {
        // A prediction is credited to the row of the gold span it lies in when the types agree.
        const bool same = g != nullptr && g->entity_type == p->entity_type;
        // A PHONE finding on a DATE character lowers the recall of DATE and the precision of
        // PHONE. Wrongly flagged names go to the labelled row, so an unlabelled row only receives
        // correct predictions: its precision always reads 1.0 and only its recall tells anything.
        Tally& row = tallies[same ? row_of(g->entity_type, g->labelled) : row_of(p->entity_type, true)];
        ++row.predicted;
        if (same) ++row.correct;
      }
    }
    for (const GoldSpan& span : document.spans) {
      Tally& row = tallies[row_of(span.entity_type, span.labelled)];
      ++row.gold_spans;
      ++any.gold_spans;
      bool covered = true;
      for (std::int64_t i = span.start; i < span.end; ++i) covered = covered && predicted[static_cast<std::size_t>(i)] != nullptr;
      if (covered) {
        ++row.covered_spans;
        // Misses and false findings each have their own limit of show_errors, and unlabelled
        // misses are not listed.
        ++any.covered_spans;
      } else if (misses_shown < show_errors && span.labelled) {
        ++misses_shown;
        std::cout << "MISS " << larkspan::to_string(span.entity_type) << ": " << excerpt(text, span.start, span.end) << "\n";
      }
    }
    for (const Entity& entity : found) {
      // One character outside the gold or of another type is enough to list the finding, even if
      // its other characters were counted as correct above.
      bool wrong = false;
      for (std::int64_t i = entity.start; i < entity.end; ++i) {
        const GoldSpan* g = gold[static_cast<std::size_t>(i)];
        wrong = wrong || g == nullptr || g->entity_type != entity.entity_type;
      }
      if (wrong && false_shown < show_errors) {
        ++false_shown;
        std::cout << "FALSE " << larkspan::to_string(entity.entity_type) << " (" << entity.rule_id
                  << "): " << excerpt(text, entity.start, entity.end) << "\n";
      }
    }
  }

  // With nothing to measure the ratio is 1.0, so a type that is predicted but never in the gold
  // shows a recall of 1.0.
  auto ratio = [](std::int64_t part, std::int64_t whole) { return whole == 0 ? 1.0 : static_cast<double>(part) / static_cast<double>(whole); };
  std::printf("Detector: %s\n", larkspan::evaluation::evaluated_detector_name().c_str());
  if (input.empty()) {
    std::printf("Corpus: %ld synthetic documents, seed %llu, %lld characters\n", documents,
                static_cast<unsigned long long>(seed), static_cast<long long>(characters));
  } else {
    std::printf("Corpus: %zu documents from %s, %lld characters\n", corpus.size(), input.c_str(), static_cast<long long>(characters));
  }
  std::printf("\n%-24s %10s %10s %10s %10s %9s  %s\n", "category", "gold chars", "recall", "precision", "spans", "covered", "bar");
  bool bar_met = true;
  // Only rows that occurred are in the map, so a bar category missing from the corpus neither
  // prints nor affects the result.
  for (const auto& [row, tally] : tallies) {
    const double recall = ratio(tally.correct, tally.gold);
    const double precision = ratio(tally.correct, tally.predicted);
    std::string bar;
    if (std::find(BAR_ROWS.begin(), BAR_ROWS.end(), row) != BAR_ROWS.end()) {
      // The unrounded values are compared: a recall of 0.98996 prints as 0.9900 and still misses
      // the bar.
      const bool met = recall >= 0.99 && precision >= 0.95;
      bar = met ? "met" : "NOT MET";
      bar_met = bar_met && met;
    }
    std::printf("%-24s %10lld %10.4f %10.4f %10lld %9.4f  %s\n", row.c_str(), static_cast<long long>(tally.gold), recall,
                precision, static_cast<long long>(tally.gold_spans), ratio(tally.covered_spans, tally.gold_spans), bar.c_str());
  }
  std::printf("%-24s %10lld %10.4f %10.4f %10lld %9.4f\n", "any sensitive", static_cast<long long>(any.gold),
              ratio(any.correct, any.gold), ratio(any.correct, any.predicted), static_cast<long long>(any.gold_spans),
              ratio(any.covered_spans, any.gold_spans));
  std::printf("\nQuality bar (recall >= 0.99, precision >= 0.95 on the rows marked): %s\n", bar_met ? "met" : "NOT MET");
  return bar_met ? 0 : 1;
}
