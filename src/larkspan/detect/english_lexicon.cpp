/*
 * Decides whether a piece of text reads as an English name, an organisation, a record code, a
 * measurement or ordinary prose. Most checks split the text at spaces, fold each word to lower
 * case without its possessive, look it up in a word list and combine the answer with tests of the
 * word's shape. The list has a common, a proper and an optional not-a-name section, and a word may
 * stand in several at once. It is loaded by the first check that needs it and shared from then on,
 * so until a load succeeds such a check can throw LarkSpanError.
 */
#include "larkspan/detect/english_lexicon.hpp"

#include <cctype>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// Proper nouns that are also auxiliaries or common note words: "dr will see", "dr may call".
constexpr std::array<std::string_view, 6> NOT_A_SURNAME_AFTER_TITLE = {"will", "may", "can", "said", "note", "here"};

// Runs the check on each space-separated word and stops at the first that fails. Runs of spaces
// yield no empty words, and text without a word gives false, so callers need no test of their own
// for empty input. Only the space separates: a tab stays inside its word.
template <typename Check>
bool each_word(std::string_view value, Check check) {
  bool any = false;
  std::size_t position = 0;
  while (position < value.size()) {
    const std::size_t end = std::min(value.find(' ', position), value.size());
    if (end > position) {
      if (!check(value.substr(position, end - position))) return false;
      any = true;
    }
    // After the last word `end` is the size of the text, so this steps past it and ends the loop.
    position = end + 1;
  }
  return any;
}

// Expects lower-case input, since only lower-case vowels are compared. The y counts as a vowel, so
// "lynn" passes while "hx" does not.
bool has_vowel(std::string_view folded) {
  for (const char c : folded) {
    // A letter outside ASCII (é, ø, ł) is taken for one: names carry them, abbreviations do not.
    if (std::string_view("aeiouy").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Counts the bytes that do not continue a UTF-8 sequence, so "é" is one character although it
// takes two bytes. The length limits below thus treat accented names like plain ones.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The length is measured after folding, so a possessive does not help a short word over the limit:
// "Wu's" becomes "wu" and fails. The vowel test turns away abbreviations that the common section
// does not hold.
bool uncommon_name_word(const EnglishLexicon& lexicon, std::string_view word) {
  const std::string folded = EnglishLexicon::folded(word);
  return code_points(folded) >= 3 && has_vowel(folded) && !lexicon.is_common(folded);
}

// The file's text, inflated when it is gzip-compressed (the shipped list is; a plain file reads as
// it is).
std::string read_lexicon_text(const std::filesystem::path& path) {
  // The handle closes on every way out, the throw in the read loop included.
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> file(gzopen(path.c_str(), "rb"), &gzclose);
  if (!file) throw LarkSpanError("English lexicon could not be read: " + path.string());
  std::string text;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const int read = gzread(file.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (read < 0) throw LarkSpanError("English lexicon could not be read: " + path.string());
    if (read == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(read));
  }
  return text;
}

}  // namespace

// Reads one entry per line under the section header last seen; blank lines and lines starting with
// '#' are skipped. Entries are stored as written while look-ups fold only the word asked for, so
// an entry must already be in folded form to be found.
EnglishLexicon::EnglishLexicon(const std::filesystem::path& path) {
  const std::string text = read_lexicon_text(path);
  WordSet* section = nullptr;
  bool saw_common = false;
  bool saw_proper = false;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t end = std::min(text.find('\n', position), text.size());
    std::string_view line(text.data() + position, end - position);
    position = end + 1;
    // Drops the carriage return of a CRLF file, which would otherwise stay part of the word and
    // keep headers from matching.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line == "[common]") {
      section = &common_;
      saw_common = true;
    } else if (line == "[proper]") {
      section = &proper_;
      saw_proper = true;
    } else if (line == "[not_a_name]") {
      section = &not_a_name_;
    } else if (section == nullptr) {
      throw LarkSpanError("English lexicon has a word before its first section: " + path.string());
    } else {
      section->emplace(line);
    }
  }
  // Only the headers of these two sections are required. A list without "[not_a_name]" loads, and
  // is_not_a_name then answers false for every word.
  if (!saw_common || !saw_proper) throw LarkSpanError("English lexicon lacks a section: " + path.string());
}

const EnglishLexicon& EnglishLexicon::shipped() {
  // Not a function-local static: a failed read must be retried, and reported, on the next call.
  // Validators ask for it on every candidate name, so a loaded lexicon is found without the lock.
  static std::atomic<const EnglishLexicon*> loaded{nullptr};
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished word sets behind it.
  if (const EnglishLexicon* ready = loaded.load(std::memory_order_acquire)) return *ready;
  static std::mutex mutex;
  static std::optional<EnglishLexicon> lexicon;
  const std::lock_guard lock(mutex);
  // Threads that arrive together wait at the lock, and those after the first find the lexicon
  // filled. If loading throws, the optional stays empty and the pointer null, so the next call
  // tries again.
  if (!lexicon) lexicon.emplace(asset_path({"rules", "english_lexicon.txt.gz"}));
  loaded.store(&*lexicon, std::memory_order_release);
  return *lexicon;
}

// Case-folds first, so that "'S" is caught as well, then removes one possessive with a straight or
// a curly apostrophe: "Feldstein's" gives "feldstein". A word that is nothing but the possessive
// keeps it, so the result is not emptied.
std::string EnglishLexicon::folded(std::string_view word) {
  std::string folded = case_fold(word);
  for (const std::string_view possessive : {std::string_view("'s"), std::string_view("\u2019s")}) {
    if (folded.size() > possessive.size() && folded.ends_with(possessive)) {
      folded.resize(folded.size() - possessive.size());
      break;
    }
  }
  return folded;
}

bool EnglishLexicon::is_common(std::string_view word) const { return common_.contains(folded(word)); }

bool EnglishLexicon::is_proper(std::string_view word) const { return proper_.contains(folded(word)); }

bool EnglishLexicon::is_not_a_name(std::string_view word) const { return not_a_name_.contains(folded(word)); }

// Every word must pass, so one common, short or vowelless word refuses the whole value.
bool validate_en_uncommon_name(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return each_word(value, [&](std::string_view word) { return uncommon_name_word(lexicon, word); });
}

// Looser than validate_en_uncommon_name: neither length nor vowels count, so an abbreviation the
// common section lacks passes.
bool validate_en_uncommon_word(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return each_word(value, [&](std::string_view word) { return !lexicon.is_common(word); });
}

// Asks for positive evidence: a word missing from the proper section fails, and so does one that
// is also common or listed as no name.
bool validate_en_proper_name(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return each_word(value, [&](std::string_view word) {
    return code_points(word) >= 3 && lexicon.is_proper(word) && !lexicon.is_common(word) && !lexicon.is_not_a_name(word);
  });
}

namespace {

// Words that stand before or among names in notes but are none: function words, the patient's
// and staff's abbreviations, and the words of an age line ("pleasant", "elderly").
constexpr std::string_view NOT_A_NAME_WORD[] = {
    "a", "an", "the", "and", "or", "of", "in", "on", "at", "to", "for", "with", "from", "by", "is", "was", "are",
    "were", "be", "has", "had", "have", "this", "that", "these", "those", "who", "which", "it", "he", "she", "they",
    "we", "you", "his", "her", "their", "our", "my", "your", "not", "no", "yes", "pt", "pts", "patient", "patients",
    "mr", "mrs", "ms", "miss", "dr", "bed", "rm", "room", "age", "aged", "sex", "name", "re", "seen", "case", "baby",
    "infant", "boy", "girl", "male", "female", "man", "woman", "lady", "gentleman", "pleasant", "elderly", "year",
    "years", "old", "yo", "hx", "cc", "id", "mrn", "dob", "rn", "md", "np", "pa", "do", "lpn", "cna", "cm", "dear",
    "hi", "hello", "thanks", "ok", "plan", "note", "from", "subject", "call", "called", "per", "via", "also",
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february", "march",
    "july", "september", "october", "november", "december"};

bool is_not_a_name_word(std::string_view folded) {
  return std::find(std::begin(NOT_A_NAME_WORD), std::end(NOT_A_NAME_WORD), folded) != std::end(NOT_A_NAME_WORD);
}

// Apostrophes and hyphens are accepted inside a word but not in front: "o'brien" passes, "-lee"
// and "3rd" do not. Bytes from 0x80 up are skipped before isalpha, whose answer for them depends
// on the locale.
bool is_letters(std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) continue;  // letters outside ASCII (é, ł) belong to names
    if (!std::isalpha(c) && c != '\'' && c != '-') return false;
  }
  return std::isalpha(static_cast<unsigned char>(word.front())) || static_cast<unsigned char>(word.front()) >= 0x80;
}


// What one word of a name found by its place is: not one at all, an initial ("k.", "R"), a word
// that may name someone, or one the lexicon holds only in lower case ("pleasant", "plan").
enum class NameWord { refused, initial, name, ordinary };

// The order of the tests matters. Quotes and trailing marks go first, so "k." is measured as one
// letter, and single letters are settled before the stop words, so "A." is an initial although "a"
// is in that list. A word in neither lexicon section counts as a name, as does one that is both
// common and proper; only common words that are not proper are ordinary.
NameWord classify_name_word(const EnglishLexicon& lexicon, std::string_view word) {
  // A nickname in quotes between the names ('walter "buddy" prudhomme').
  if (word.size() > 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
  if (word.empty()) return NameWord::refused;
  if (code_points(word) == 1) return is_letters(word) ? NameWord::initial : NameWord::refused;
  if (!is_letters(word)) return NameWord::refused;
  const std::string folded = EnglishLexicon::folded(word);
  if (is_not_a_name_word(folded)) return NameWord::refused;
  return lexicon.is_common(folded) && !lexicon.is_proper(folded) ? NameWord::ordinary : NameWord::name;
}

}  // namespace

// Initials may accompany a name but do not make one: "K. R." is refused because no word sets
// `named`. An ordinary word refuses the value wherever it stands.
bool validate_en_name_words(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  bool named = false;
  const bool all_words = each_word(value, [&](std::string_view word) {
    const NameWord kind = classify_name_word(lexicon, word);
    named = named || kind == NameWord::name;
    return kind == NameWord::initial || kind == NameWord::name;
  });
  return all_words && named;
}

// Differs from validate_en_name_words in letting ordinary words through after the first one. At
// least one word must still classify as a name, so initials followed by ordinary words fail.
bool validate_en_list_name(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  bool named = false;
  bool first = true;
  const bool all_words = each_word(value, [&](std::string_view word) {
    const NameWord kind = classify_name_word(lexicon, word);
    // The surname before the comma is no abbreviation or ordinary word ("SAH, Fisher grade 3").
    const bool surname = first;
    first = false;
    if (kind == NameWord::refused || (surname && kind != NameWord::name && kind != NameWord::initial)) return false;
    named = named || kind == NameWord::name;
    return true;
  });
  return all_words && named;
}

// Goes by capitals and the stop words alone, without the lexicon. Lower-case "of" and "the" and
// the sign "&" may join the words but do not count as one, so "of the" alone fails.
bool validate_en_capitalised_words(std::string_view value) {
  bool any = false;
  const bool all_words = each_word(value, [&](std::string_view word) {
    while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
    // A leading byte from 0x80 up is accepted as a capital, because isupper cannot judge part of a
    // UTF-8 sequence.
    if (word.empty() || !(std::isupper(static_cast<unsigned char>(word.front())) || static_cast<unsigned char>(word.front()) >= 0x80)) {
      return word == "&" || word == "of" || word == "the";
    }
    // Applies to capitalised words only, so "The" is refused here although "the" passes as a
    // connector.
    if (is_not_a_name_word(EnglishLexicon::folded(word))) return false;
    any = true;
    return true;
  });
  return all_words && any;
}

// Two-letter words may take part but need a longer one beside them: "Wu Ng" fails for want of a
// word of three letters. Trailing marks are not stripped, so "K." and "Feldstein," fail the letter
// test.
bool validate_en_uncommon_names(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  bool long_word = false;
  const bool all_words = each_word(value, [&](std::string_view word) {
    if (code_points(word) < 2 || !is_letters(word)) return false;
    const std::string folded = EnglishLexicon::folded(word);
    if (code_points(folded) >= 3) long_word = true;
    return !lexicon.is_common(folded) && !lexicon.is_not_a_name(folded) && !is_not_a_name_word(folded);
  });
  return all_words && long_word;
}

// One distinctive word is enough, whatever surrounds it. The callback returns true throughout
// because it only gathers evidence, and the result of each_word is ignored for the same reason.
bool validate_en_named_organisation(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  bool proper = false;
  each_word(value, [&](std::string_view word) {
    while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
    const std::string folded = EnglishLexicon::folded(word);
    if (code_points(folded) >= 3 && is_letters(word) && !lexicon.is_common(folded) && !lexicon.is_not_a_name(folded)) {
      proper = true;
    }
    return true;
  });
  return proper;
}

// The digits need not stand together, but five plain ones are not enough without a letter, '-' or
// '#': "12-345" passes, "12345" and "1234-A" do not.
bool validate_record_code(std::string_view value) {
  int digits = 0;
  bool letter = false;
  for (const char c : value) {
    if (c >= '0' && c <= '9') ++digits;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
  }
  return digits >= 5 && (letter || value.find('-') != std::string_view::npos || value.find('#') != std::string_view::npos);
}

// Stricter than a common-word test: a single capital, digit or punctuation mark other than an
// inner hyphen or apostrophe refuses the phrase, and so does a word that is also a proper noun.
bool is_ordinary_lowercase_phrase(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return each_word(value, [&](std::string_view word) {
    if (word.empty() || word.front() == '-' || word.back() == '-') return false;
    for (const char c : word) {
      if (!((c >= 'a' && c <= 'z') || c == '-' || c == '\'')) return false;
    }
    // Each part of a hyphenated word ("beat-up") on its own.
    std::size_t start = 0;
    // For "beat-up" the parts are "beat" from 0 and "up" from 5, after which start is 8 and the
    // loop ends. A doubled hyphen leaves an empty part, which refuses the word.
    while (start <= word.size()) {
      const std::size_t end = std::min(word.find('-', start), word.size());
      const std::string_view part = word.substr(start, end - start);
      if (part.empty() || !lexicon.is_common(part) || lexicon.is_proper(part)) return false;
      start = end + 1;
    }
    return true;
  });
}

namespace {

// Units a count or a measurement is given in, and the clock face that positions are read on.
constexpr std::string_view MEASURE_WORDS[] = {
    "o'clock", "o’clock", "pounds", "pound", "lbs", "lb", "kg", "kilograms", "grams", "g", "mg", "ml", "cc",
    "cm", "mm", "inches", "inch", "feet", "foot", "ft", "years", "year", "months", "month", "weeks", "week",
    "days", "day", "hours", "hour", "minutes", "minute", "times", "percent", "units", "french", "fr", "gauge",
    // What a fraction counts ("8/12 cores", "0/14 nodes") and what a hyphened count describes ("3-way", "12-lead").
    "cores", "nodes", "biopsies", "specimens", "way", "lead", "view", "views", "vessel", "vessels", "layer", "layers"};

// Accepts fractions, ranges and grouped digits such as "8/12", "3-4" and "1,200". At least one
// digit is required, so a lone "-" is no number, and neither is "5mg" with its unit attached.
bool is_number_word(std::string_view word) {
  bool digit = false;
  for (const char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != ',' && c != '-' && c != '/') {
      return false;
    }
  }
  return digit;
}

}  // namespace

// True only if each number has a known unit, the remaining words are ordinary lower-case ones and
// at least one measurement occurs. The words are collected first because a number has to look
// ahead to the word after it.
bool is_measure_phrase(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t end = std::min(value.find(' ', at), value.size());
    if (end > at) words.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  bool measured = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ';')) word.remove_suffix(1);
    if (word.empty()) return false;
    // A count joined to its unit by a hyphen ("3-way", "22-French", "12-lead").
    if (const std::size_t hyphen = word.find('-');
        hyphen != std::string_view::npos && hyphen > 0 && is_number_word(word.substr(0, hyphen)) &&
        word.substr(0, hyphen).find_first_of("./") == std::string_view::npos) {
      // If the part after the hyphen is no unit, the word falls through to the tests below. In
      // "3-4 cm" the "4" is no unit, so "3-4" is then read as a range measured by "cm".
      const std::string unit = EnglishLexicon::folded(word.substr(hyphen + 1));
      if (std::find(std::begin(MEASURE_WORDS), std::end(MEASURE_WORDS), std::string_view(unit)) != std::end(MEASURE_WORDS)) {
        measured = true;
        continue;
      }
    }
    if (is_number_word(word)) {
      // Every number is one of a measurement: its unit follows.
      if (i + 1 >= words.size()) return false;
      std::string unit = EnglishLexicon::folded(words[i + 1]);
      while (!unit.empty() && (unit.back() == '.' || unit.back() == ',' || unit.back() == ';')) unit.pop_back();
      if (std::find(std::begin(MEASURE_WORDS), std::end(MEASURE_WORDS), std::string_view(unit)) == std::end(MEASURE_WORDS)) {
        return false;
      }
      measured = true;
      // Steps over the unit, which was checked with its number. The word tests below would refuse
      // units such as "o'clock" for the apostrophe.
      ++i;
      continue;
    }
    for (const char c : word) {
      if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    if (!lexicon.is_common(word) || lexicon.is_proper(word)) return false;
  }
  return measured;
}

// Matches one capital followed by lower-case ASCII letters, so "I", "PLAN" and hyphenated words
// fail before the lexicon is consulted. A word that is also a proper noun is not ordinary.
bool is_ordinary_capitalised_word(std::string_view value) {
  if (value.size() < 2 || value.front() < 'A' || value.front() > 'Z') return false;
  for (const char c : value.substr(1)) {
    if (c < 'a' || c > 'z') return false;
  }
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return lexicon.is_common(value) && !lexicon.is_proper(value);
}

// More lenient than validate_en_uncommon_name because a title already points to a name: a common
// word still passes if it is also a proper noun. The stop list must be tested before that rule, or
// the "will" of "dr will see" could pass as a name. Every word of the value has to qualify.
bool validate_en_title_surname(std::string_view value) {
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  return each_word(value, [&](std::string_view word) {
    if (uncommon_name_word(lexicon, word)) return true;
    const std::string folded = EnglishLexicon::folded(word);
    for (const std::string_view stop : NOT_A_SURNAME_AFTER_TITLE) {
      if (folded == stop) return false;
    }
    // Two-letter surnames ("dr ng", "Dr Wu") are no ordinary word.
    if (code_points(folded) == 2 && is_letters(word) && !lexicon.is_common(folded) && !is_not_a_name_word(folded)) return true;
    return code_points(folded) >= 3 && lexicon.is_proper(folded);
  });
}

}  // namespace larkspan
