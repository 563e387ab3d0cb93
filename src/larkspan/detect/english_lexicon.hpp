// The English lexicon: which words are ordinary English and which are written as proper nouns. Rules use it where capitals say nothing (notes written all in lower or upper case): a
// word after "son" or "per" that is no ordinary word is a name. The list is
// assets/rules/english_lexicon.txt.gz, written by tools/rules/make_english_lexicon.py.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace larkspan {

class EnglishLexicon {
 public:
  // Reads a lexicon file, gzip-compressed or plain: "#" comment lines, then "[common]" and "[proper]" sections of one
  // case-folded word a line, and optionally "[not_a_name]" (proper nouns that name no one: months,
  // peoples, trademarks). Throws LarkSpanError when the file is missing or unreadable, the common
  // or proper section is missing, or a word stands before the first section.
  explicit EnglishLexicon(const std::filesystem::path& path);

  EnglishLexicon(const EnglishLexicon&) = delete;
  EnglishLexicon& operator=(const EnglishLexicon&) = delete;

  // The lexicon shipped with the program, read on first use; later calls return the same one.
  // Throws as the constructor (and again on the next call) when the shipped file cannot be read.
  static const EnglishLexicon& shipped();

  // The word case-folded with a trailing possessive ('s) removed, as both look-ups take it.
  static std::string folded(std::string_view word);

  // True for an ordinary word or clinical term, compared case-folded.
  bool is_common(std::string_view word) const;
  // True for a word the list writes with a capital (a given name, a surname, a place), whether or
  // not it is also an ordinary word (Smith, smith).
  bool is_proper(std::string_view word) const;
  // True for a proper noun that names no one ("Monday", "Caucasian", "Tylenol").
  bool is_not_a_name(std::string_view word) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using WordSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  WordSet common_;
  WordSet proper_;
  WordSet not_a_name_;
};

// A name that rules find only by its place ("son winifred", "per bea"): each word, case-folded,
// has at least three letters and a vowel and is no ordinary English word or clinical term.
bool validate_en_uncommon_name(std::string_view value);
// Words that no ordinary word or clinical term matches, whatever their length: a hospital's
// initials ("at RGH on 3/21"), not a clinical abbreviation ("due to BPH").
bool validate_en_uncommon_word(std::string_view value);
// A capitalised word in running text that can only be a name or a place ("Neighbours said Ahmed
// had called", "from Funafuti"): a proper noun of at least three letters that is no ordinary word
// and not one that names no one.
bool validate_en_proper_name(std::string_view value);
// A name found by its place (before an age and sex, in a signature, after a relation): every word
// is an initial or a word the list does not hold only in lower case, none is a function word or a
// note's abbreviation ("pt", "rn"), and one at least is no initial.
bool validate_en_name_words(std::string_view value);
// A list's "SURNAME, Given": no function word or abbreviation of a note, and one word at least
// that is no word the lexicon holds only in lower case ("KING, Precious"; not "CBC, Platelets").
bool validate_en_list_name(std::string_view value);
// Words written with a capital (joined by "&", "of", "the"), none a function word: an employer's
// name after "works at" is capitalised whatever its words are ("Home Depot", "Target").
bool validate_en_capitalised_words(std::string_view value);
// Capitalised words none of which is ordinary English, a clinical term or a proper noun that names
// no one ("Renata Nowak", "Ximena Paredes"), one at least of three letters.
bool validate_en_uncommon_names(std::string_view value);
// An organisation's or a facility's name holds a word that is no ordinary English ("Riverbend
// Internal Medicine"); one made of ordinary words only ("Thoracic Surgery") is a department.
bool validate_en_named_organisation(std::string_view value);
// A record-like code holds five digits at least, and a letter, a hyphen or a number sign.
bool validate_record_code(std::string_view value);
// Words written in lower case that are ordinary English and never a name or a place ("sugar",
// "olive trees", "a month"). A word the list also writes with a capital ("rose", "bill",
// "fields") is not one, nor is anything with a capital, digit or other sign.
bool is_ordinary_lowercase_phrase(std::string_view value);
// A count or measurement in running text: numbers each followed by its unit or "o'clock", among
// lower-case ordinary words ("312 pounds", "at least 3 months", "12 o'clock to 3 o'clock").
bool is_measure_phrase(std::string_view value);
// One word with a capital and then lower-case letters that is ordinary English and that the list
// never writes as a proper noun ("Minimal", "Crystalloid"; not "Rose", "Bath").
bool is_ordinary_capitalised_word(std::string_view value);
// A surname after a title in any case ("dr fernández", "DR NGUYEN"): each word is an uncommon
// name as above, or a proper noun of at least three letters other than the few that are also
// auxiliaries ("dr will call").
bool validate_en_title_surname(std::string_view value);

}  // namespace larkspan
