// The clinical keep filter: clinical language (diagnoses, drugs, tests, shorthand, measurements,
// grades, scores, clock times) that the model must never report as an identifier. The vocabulary
// is assets/rules/clinical_keep.json, written by tools/rules/make_clinical_keep.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "larkspan/detect/protected_value_matcher.hpp"
#include "larkspan/detect/range_cover.hpp"

namespace larkspan {

// The exact terms of a keep list, case-folded. Throws LarkSpanError when the file is missing,
// unreadable, not JSON, lacks "exact_terms" or holds a term that is not text.
std::unordered_set<std::string> load_clinical_keep(const std::filesystem::path& path);

class ClinicalKeep {
 public:
  // Reads a keep list: "exact_terms" (clinical in any case), and the optional "capital_terms"
  // (clinical only in capitals: ED, not Ed), "value_terms" (clinical only before a value: Na 143)
  // and "score_terms" (a slash value beside them is a score: pain 6/10). Throws as
  // load_clinical_keep, and when an optional list is not a list of texts.
  explicit ClinicalKeep(const std::filesystem::path& path);

  ClinicalKeep(const ClinicalKeep&) = delete;
  ClinicalKeep& operator=(const ClinicalKeep&) = delete;

  // True when the text, white space trimmed, is one exact term in any case or a capital term as
  // written.
  bool is_term(std::string_view text) const;
  // True when the text, white space trimmed, names what a value follows ("Na", "BNP"), in any case.
  bool is_value_term(std::string_view text) const;

  // One text as the span checks read it: its code points as written and case-folded, and where the
  // keep terms occur in it, each worked out on first use and kept for the text's other spans.
  // Borrows the text, which must outlive it; the text must be valid UTF-8.
  class Surface {
   public:
    explicit Surface(std::string_view text) : text_(text) {}

   private:
    friend class ClinicalKeep;
    std::string_view text_;
    std::u32string written_;
    std::u32string folded_;
    std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> term_ranges_;
    std::optional<RangeCover> term_cover_;
  };

  // True when the code-point span [start, end) of the surface is clinical language and nothing
  // else. Its words (split at white space and punctuation, read beside their neighbours in the
  // same clause: only white space, ":" or "=" between) must each be
  //   - a keep term, or lie inside an occurrence of one in the text ("normal saline");
  //   - a dosing interval by its shape (q8h, q4-6hprn);
  //   - a value (143, 4.1, 25mg, 7.2%), a value term before a value (Na 143), four digits after a
  //     term that cannot be a year of 1900 to 2099 (BNP 1291);
  //   - a Roman numeral or a number, with or without 级/度/期, after a term (NYHA Ⅱ级, 高血压 3级);
  //   - a slash value beside a score word (pain 6/10, MMSE 24/30), or with 10 or 30 below the line
  //     within three words after one (pain at rest 4/10);
  //   - a clock time: four digits that read as 0000 to 2359 beside "h", "hr" or "hrs", or that
  //     start a line, cannot be a year of 1900 to 2099 and begin with 0 or come before a term
  //     (0300 resting, 2200 pt resting; not the house number of "1820 Wexford Rd");
  //   - or a joining word (and, with, w/, per, of);
  // and one of them at least must be a term, a value term, a value right after a term, a grade, a
  // score or a clock time: numbers alone ("15 16") are not clinical, and a word that is none of
  // these ("Smith", "aware") keeps the whole span a finding. Failing that, a span inside one
  // occurrence of a keep term (part of a drug name) is clinical too. Offsets outside the text are
  // clipped to it.
  bool is_clinical_span(Surface& surface, std::int64_t start, std::int64_t end) const;

  // Code-point ranges of the occurrences of Chinese keep terms (two Han characters or more) that
  // overlap [start, end), ordered by start: Chinese runs on without spaces, so a span may cut
  // into a drug's or a department's name ("内科孙" of "神经内科孙主任").
  std::vector<std::pair<std::int64_t, std::int64_t>> han_terms_overlapping(Surface& surface, std::int64_t start,
                                                                           std::int64_t end) const;

  // The number of exact terms.
  std::size_t size() const { return exact_.size(); }

 private:
  struct Word;

  const std::u32string& folded(Surface& surface) const;
  const std::vector<std::pair<std::int64_t, std::int64_t>>& term_ranges(Surface& surface) const;
  // Whether one occurrence of a keep term holds the span.
  bool inside_term(Surface& surface, std::int64_t start, std::int64_t end) const;
  // One word: `part` as the span holds it, `whole` the text's word around it.
  Word read_word(Surface& surface, std::pair<std::int64_t, std::int64_t> part,
                 std::pair<std::int64_t, std::int64_t> whole) const;
  // The words of [start, end) at [first, last) of the result, up to three words of its line
  // before them and one after.
  std::vector<Word> words_around(Surface& surface, std::int64_t start, std::int64_t end, std::size_t& first,
                                 std::size_t& last) const;
  bool is_exact(std::u32string_view folded_word) const;
  bool ends_with_term(std::u32string_view folded_word, const std::unordered_set<std::string>& terms) const;
  bool is_value(std::u32string_view folded_word) const;

  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> capital_;  // as written
  std::unordered_set<std::string> value_;
  std::unordered_set<std::string> score_;
  std::size_t longest_ = 0;        // longest exact or capital term, in code points
  ProtectedValueMatcher matcher_;  // the exact terms, for finding them in running text
};

}  // namespace larkspan
