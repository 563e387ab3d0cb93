// Names a document gives more than once. Each line is detected alone, so a name that one line's
// context gives away ("Dr Feldstein", "患者陶文静") is missed where it stands bare in another
// ("______ Feldstein", "@文静"); and a chat's speakers stand before colons the way form labels do
// ("文静：在吃" against "主诉：头痛"), which only the whole conversation tells apart.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/detect/clinical_keep.hpp"
#include "larkspan/detect/english_lexicon.hpp"
#include "larkspan/detect/protected_value_matcher.hpp"
#include "larkspan/records/entity.hpp"

namespace larkspan {

// The names of one document, carried from one block of its lines to the next (lines in document
// order; earlier blocks are never revisited).
class DocumentNames {
 public:
  // Findings each text holds beyond its own `findings` (the first pass of the same texts, offsets
  // in code points, non-overlapping): chat speakers, signatures, every further occurrence of a
  // record number or other code, and of a person's or provider's name, found in this block or an
  // earlier one. Names are learned from the
  // findings first, so a line before the one that gives a name away is covered too. None of the
  // returned findings overlaps the text's own or another returned one; each list is ordered by
  // start. Malformed UTF-8 texts get no findings. Without `follow_names`, only speakers and
  // signatures are added, and nothing is learned from the findings.
  std::vector<std::vector<Entity>> extend(const std::vector<std::string_view>& texts,
                                          const std::vector<std::vector<Entity>>& findings,
                                          const EnglishLexicon& lexicon, const ClinicalKeep& keep,
                                          bool follow_names = true);

  // Whole Chinese names, Latin name words (case-folded) and full names' capital initials learned
  // so far.
  const std::map<std::u32string, EntityType, std::less<>>& han_names() const { return han_names_; }
  const std::map<std::string, EntityType, std::less<>>& latin_words() const { return latin_words_; }
  const std::map<std::string, EntityType, std::less<>>& initials() const { return initials_; }

 private:
  void learn(std::u32string_view name, EntityType type, const EnglishLexicon& lexicon, const ClinicalKeep& keep);
  // Adds a name and keeps the look-up's first characters and lengths up to date.
  void remember_han(std::u32string_view name, EntityType type);
  void remember_latin(std::map<std::string, EntityType, std::less<>>& words, const std::string& word, EntityType type);

  std::map<std::u32string, EntityType, std::less<>> han_names_;
  std::map<std::string, EntityType, std::less<>> latin_words_;
  // Capital initials of full names, matched as written.
  std::map<std::string, EntityType, std::less<>> initials_;
  // Record numbers and other codes found, as written, and their matcher as of `code_matcher_codes_`.
  std::map<std::string, EntityType, std::less<>> codes_;
  ProtectedValueMatcher code_matcher_;
  std::size_t code_matcher_codes_ = 0;
  // What a name can start with and how long one is, for skipping text no name starts in.
  std::set<char32_t> han_starts_;
  std::int64_t longest_han_ = 0;
  std::set<char32_t> latin_starts_;
  std::size_t shortest_latin_ = std::string::npos;
  std::size_t longest_latin_ = 0;
  // Once a block reads as a chat, later blocks of the document are the same chat.
  bool chat_ = false;
};

}  // namespace larkspan
