/*
 * Rewrites the text elements of a DICOM dataset as UTF-8 in place. A first walk decides who does
 * the work: DCMTK converts a dataset with one plain declaration, while code extensions or nested
 * declarations send it through convert_item, which recurses with the character set in force. There
 * a value is read byte by byte under a State of two designated sets, and a Decoder gathers runs of
 * bytes for ICU. Bytes that cannot be decoded raise ParserSafetyError instead of being replaced by
 * a substitute character.
 */
#include "larkspan/dicom/dicom_character_sets.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// G0 interprets the bytes below 80H and G1 those from 80H up, so one set of each can be in force
// at once.
enum class Register { G0, G1 };

// How the bytes of a designated set become characters.
enum class Decoding {
  ASCII,      // G0 single bytes as they are (JIS X 0201 Romaji too: its 5CH is the value delimiter)
  KATAKANA,   // JIS X 0201 Katakana: A1H..DFH map onto the halfwidth forms
  THROUGH_ICU,
};

// The converter is null for ASCII and katakana, which the decoding loop turns into UTF-8 itself;
// only THROUGH_ICU sets may be handed to Decoder::add.
struct Designation {
  std::string_view escape;  // the bytes after ESC
  Register target;
  int width;  // bytes per character
  Decoding decoding;
  const char* converter;  // ICU's name, for THROUGH_ICU
  // JIS X 0208 and 0212 are read as EUC-JP: each byte with its high bit set, 0212 behind 8FH.
  std::string_view euc_prefix;
};

constexpr Designation ASCII_G0{"(B", Register::G0, 1, Decoding::ASCII, nullptr, ""};
constexpr Designation ROMAJI_G0{"(J", Register::G0, 1, Decoding::ASCII, nullptr, ""};
constexpr Designation KATAKANA_G1{")I", Register::G1, 1, Decoding::KATAKANA, nullptr, ""};
constexpr Designation JIS_X0208_G0{"$B", Register::G0, 2, Decoding::THROUGH_ICU, "EUC-JP", ""};
constexpr Designation JIS_X0212_G0{"$(D", Register::G0, 2, Decoding::THROUGH_ICU, "EUC-JP", "\x8f"};
constexpr Designation KS_X1001_G1{"$)C", Register::G1, 2, Decoding::THROUGH_ICU, "EUC-KR", ""};
constexpr Designation GB2312_G1{"$)A", Register::G1, 2, Decoding::THROUGH_ICU, "GB2312", ""};

// For single-byte sets whose converter sees just the bytes from 80H up; the lower half is left to
// whatever G0 holds.
constexpr Designation upper_half(std::string_view escape, const char* converter) {
  return Designation{escape, Register::G1, 1, Decoding::THROUGH_ICU, converter, ""};
}

// The designations are what the term puts in force when it comes first in the declaration. A null
// second entry leaves the other register as State starts it: "149" sets only G1 and keeps ASCII in
// G0, while "87" sets only G0 and leaves G1 empty.
struct Term {
  std::string_view number;  // "100" for "ISO 2022 IR 100" (and "ISO_IR 100")
  std::array<const Designation*, 2> designations;
};

constexpr Designation LATIN1 = upper_half("-A", "ISO-8859-1");
constexpr Designation LATIN2 = upper_half("-B", "ISO-8859-2");
constexpr Designation LATIN3 = upper_half("-C", "ISO-8859-3");
constexpr Designation LATIN4 = upper_half("-D", "ISO-8859-4");
constexpr Designation CYRILLIC = upper_half("-L", "ISO-8859-5");
constexpr Designation ARABIC = upper_half("-G", "ISO-8859-6");
constexpr Designation GREEK = upper_half("-F", "ISO-8859-7");
constexpr Designation HEBREW = upper_half("-H", "ISO-8859-8");
constexpr Designation LATIN5 = upper_half("-M", "ISO-8859-9");
constexpr Designation LATIN9 = upper_half("-b", "ISO-8859-15");
constexpr Designation THAI = upper_half("-T", "TIS-620");

constexpr std::array<Term, 18> TERMS = {{
    {"6", {&ASCII_G0, nullptr}},
    {"100", {&ASCII_G0, &LATIN1}},
    {"101", {&ASCII_G0, &LATIN2}},
    {"109", {&ASCII_G0, &LATIN3}},
    {"110", {&ASCII_G0, &LATIN4}},
    {"144", {&ASCII_G0, &CYRILLIC}},
    {"127", {&ASCII_G0, &ARABIC}},
    {"126", {&ASCII_G0, &GREEK}},
    {"138", {&ASCII_G0, &HEBREW}},
    {"148", {&ASCII_G0, &LATIN5}},
    {"203", {&ASCII_G0, &LATIN9}},
    {"166", {&ASCII_G0, &THAI}},
    {"13", {&ROMAJI_G0, &KATAKANA_G1}},
    {"14", {&ROMAJI_G0, nullptr}},
    {"87", {&JIS_X0208_G0, nullptr}},
    {"159", {&JIS_X0212_G0, nullptr}},
    {"149", {&KS_X1001_G1, nullptr}},
    {"58", {&GB2312_G1, nullptr}},
}};

// The sets an escape sequence can select, whichever terms the value was declared with. A new set
// needs an entry here as well as in TERMS. No escape is the beginning of another, so the order
// does not affect the match.
constexpr std::array<const Designation*, 18> DESIGNATIONS = {
    &ASCII_G0, &ROMAJI_G0, &KATAKANA_G1, &JIS_X0208_G0, &JIS_X0212_G0, &KS_X1001_G1, &GB2312_G1, &LATIN1, &LATIN2,
    &LATIN3,   &LATIN4,    &CYRILLIC,    &ARABIC,       &GREEK,        &HEBREW,      &LATIN5,    &LATIN9, &THAI};

constexpr std::string_view EXTENSION_PREFIX = "ISO 2022 IR ";
constexpr std::string_view PLAIN_PREFIX = "ISO_IR ";

// An empty name stands for the default repertoire, "6". A name with neither prefix leaves `number`
// empty, which equals no entry and so throws, as does a number not in the table.
const Term& term_named(std::string_view name) {
  std::string_view number;
  if (name.empty()) {
    number = "6";
  } else if (name.starts_with(EXTENSION_PREFIX)) {
    number = name.substr(EXTENSION_PREFIX.size());
  } else if (name.starts_with(PLAIN_PREFIX)) {
    number = name.substr(PLAIN_PREFIX.size());
  }
  for (const Term& term : TERMS) {
    if (term.number == number) return term;
  }
  throw ParserSafetyError("character set not decodable with code extensions");
}

// A null g1 means no upper set is designated, and bytes from 80H up are then refused. The pointers
// refer to constants, so a State can be copied to remember or restore the sets in force.
struct State {
  const Designation* g0 = &ASCII_G0;
  const Designation* g1 = nullptr;

  void designate(const Designation& designation) {
    (designation.target == Register::G0 ? g0 : g1) = &designation;
  }
};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Bytes of one set gathered until the set changes, then converted at once.
class Decoder {
 public:
  // Each call must bring whole characters, since a flush may fall between any two calls. For the
  // same reason it does not matter for the result whether two sets that name the same converter
  // share a batch.
  void add(const Designation& set, std::string_view bytes) {
    if (pending_set_ != nullptr && pending_set_->converter != set.converter) flush();
    pending_set_ = &set;
    pending_.append(bytes);
  }

  // Takes text that is already UTF-8. Flushing first keeps it behind the bytes gathered before it.
  void add_text(std::string_view text) {
    flush();
    out_.append(text);
  }

  // Moves the result out, so it is called once, at the end.
  std::string finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (pending_set_ == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(pending_set_->converter, &status));
    // By default ICU puts U+FFFD in place of bytes it cannot map; the stop callback turns them
    // into an error status, which is checked after the conversion.
    if (U_SUCCESS(status)) ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) throw ParserSafetyError("character set converter unavailable");
    icu::UnicodeString text(pending_.data(), static_cast<int32_t>(pending_.size()), converter.get(), status);
    if (U_FAILURE(status) || text.isBogus()) throw ParserSafetyError("character not defined in its character set");
    // Appends to out_, so the converted runs accumulate in order.
    text.toUTF8String(out_);
    pending_.clear();
    pending_set_ = nullptr;
  }

  const Designation* pending_set_ = nullptr;
  std::string pending_;
  std::string out_;
};

// Space, DEL and the control characters fall outside, so they are read as single bytes even while
// a two-byte set is in G0.
bool in_94_set(unsigned char byte) { return byte >= 0x21 && byte <= 0x7e; }

// `at` stands on the ESC byte and is moved past the whole sequence: 3 bytes for "$B", 4 for "$)C".
// An ESC at the very end leaves `rest` empty and throws like an unknown sequence.
const Designation& escape_at(std::string_view bytes, std::size_t& at) {
  const std::string_view rest = bytes.substr(at + 1);
  for (const Designation* designation : DESIGNATIONS) {
    if (rest.starts_with(designation->escape)) {
      at += 1 + designation->escape.size();
      return *designation;
    }
  }
  throw ParserSafetyError("unknown escape sequence in text value");
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// Empty terms are kept because position matters: "\ISO 2022 IR 87" gives "" and "ISO 2022 IR 87",
// where the first names the initial set. The result has at least one term, since an empty value
// gives {""}.
std::vector<std::string> split_character_set_terms(std::string_view value) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('\\', start);
    terms.emplace_back(trimmed(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return terms;
}

bool uses_code_extensions(const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [](const std::string& term) { return term.starts_with(EXTENSION_PREFIX); });
}

// Only the first term sets the initial state; the others are checked here and take effect when an
// escape sequence selects them. With the terms "" and "ISO 2022 IR 87", the bytes ESC $ B 3BH 33H
// designate JIS X 0208, become BBH B3H in EUC-JP and decode to 山.
std::string decode_code_extension_text(std::string_view bytes, const std::vector<std::string>& terms,
                                       bool person_name) {
  State initial;
  if (!terms.empty()) {
    for (const Designation* designation : term_named(terms.front()).designations) {
      if (designation != nullptr) initial.designate(*designation);
    }
  }
  for (std::size_t i = 1; i < terms.size(); ++i) term_named(terms[i]);  // every term must be one we know
  // `initial` is kept unchanged so that a delimiter can restore it.
  State state = initial;
  Decoder decoder;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x1b) {
      state.designate(escape_at(bytes, i));
      continue;
    }
    if (byte < 0x80) {
      if (state.g0->width == 2 && in_94_set(byte)) {
        // Both bytes must lie in the 94-character range; a space or delimiter in second place
        // means the character was cut short.
        if (i + 1 >= bytes.size() || !in_94_set(static_cast<unsigned char>(bytes[i + 1]))) {
          throw ParserSafetyError("truncated two-byte character in text value");
        }
        // For JIS X 0212 the string starts with 8FH, giving three bytes; for JIS X 0208 it starts
        // empty, giving two.
        std::string euc(state.g0->euc_prefix);
        euc.push_back(static_cast<char>(byte | 0x80));
        euc.push_back(static_cast<char>(static_cast<unsigned char>(bytes[i + 1]) | 0x80));
        decoder.add(*state.g0, euc);
        i += 2;
        continue;
      }
      // A value, line or (in a person name) component delimiter returns to the initial sets.
      const bool delimiter = byte == '\\' || byte == '\r' || byte == '\n' || byte == '\t' || byte == '\f' ||
                             (person_name && (byte == '^' || byte == '='));
      // Without this, a set selected in one value or name component would carry over into the
      // next. A backslash, '^' or '=' met while G0 is two-byte has already been consumed above as
      // half of a character, so those reset the state only under a single-byte G0; the line and
      // tab controls do so under either.
      if (delimiter) state = initial;
      // Bytes below 80H are their own UTF-8 form and need no converter.
      decoder.add_text(std::string_view(&bytes[i], 1));
      ++i;
      continue;
    }
    if (state.g1 == nullptr) throw ParserSafetyError("byte outside the designated character sets");
    if (state.g1->decoding == Decoding::KATAKANA) {
      if (byte < 0xa1 || byte > 0xdf) throw ParserSafetyError("byte outside JIS X 0201 katakana");
      // B1H gives FF61H + 10H = FF71H, written as EF BD B1. The range check above keeps the result
      // within FF61H to FF9FH.
      const char32_t code = 0xff61 + (byte - 0xa1);  // three UTF-8 bytes: EF BD|BE xx
      const char utf8[3] = {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                            static_cast<char>(0x80 | (code & 0x3f))};
      decoder.add_text(std::string_view(utf8, 3));
      ++i;
      continue;
    }
    if (state.g1->width == 2) {
      // The second byte must also have its high bit set and be A1H or more, so a pair cannot
      // swallow a following delimiter or escape sequence.
      if (i + 1 >= bytes.size() || static_cast<unsigned char>(bytes[i + 1]) < 0xa1) {
        throw ParserSafetyError("truncated two-byte character in text value");
      }
      // G1 pairs already have the high bits that the EUC converters expect, so they are passed on
      // unchanged, unlike the G0 pairs above.
      decoder.add(*state.g1, bytes.substr(i, 2));
      i += 2;
      continue;
    }
    // One byte of an upper half: E9H under ISO-8859-1 becomes U+00E9.
    decoder.add(*state.g1, bytes.substr(i, 1));
    ++i;
  }
  return decoder.finish();
}

namespace {

// A whole value under one declared character set that uses no code extensions.
std::string decode_plain_text(std::string_view bytes, const std::vector<std::string>& terms, bool person_name) {
  // These encodings have no entry in TERMS. In GBK and GB18030 the second byte of a character can
  // be below 80H, even 5CH, so the register walk would take it for ASCII or a delimiter; the value
  // goes to ICU whole instead.
  if (terms.size() == 1 && (terms.front() == "ISO_IR 192" || terms.front() == "GB18030" || terms.front() == "GBK")) {
    if (terms.front() == "ISO_IR 192") {
      // Valid UTF-8 is returned as it came, so convert_item finds no difference and leaves the
      // element alone.
      if (!is_valid_utf8(bytes)) throw ParserSafetyError("text value is not UTF-8");
      return std::string(bytes);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(
        ucnv_open(terms.front() == "GBK" ? "windows-936" : "GB18030", &status));
    if (U_SUCCESS(status)) ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) throw ParserSafetyError("character set converter unavailable");
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
    if (U_FAILURE(status) || text.isBogus()) throw ParserSafetyError("character not defined in its character set");
    std::string out;
    text.toUTF8String(out);
    return out;
  }
  // The single-byte sets read as their code extension forms, with no escape sequence in them.
  if (bytes.find('\x1b') != std::string_view::npos) throw ParserSafetyError("escape sequence without code extensions");
  return decode_code_extension_text(bytes, terms, person_name);
}

// True when the dataset needs the conversion here: code extensions anywhere, or an item that
// declares its own character set (DCMTK reads every item by the dataset's declaration).
bool needs_own_conversion(DcmItem& item, bool nested) {
  DcmElement* declaration = nullptr;
  // OFFalse keeps the search at this item's own level; declarations in nested items are found by
  // the recursion, which passes `nested` as true.
  if (item.findAndGetElement(DCM_SpecificCharacterSet, declaration, OFFalse).good() && declaration != nullptr) {
    if (nested) return true;
    OFString value;
    if (declaration->getOFStringArray(value).good() &&
        uses_code_extensions(split_character_set_terms(std::string_view(value.c_str(), value.length())))) {
      return true;
    }
  }
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    // The VR test is also what makes the cast to a sequence valid.
    if (element->ident() != EVR_SQ) continue;
    auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
    for (unsigned long j = 0; j < sequence.card(); ++j) {
      if (needs_own_conversion(*sequence.getItem(j), true)) return true;
    }
  }
  return false;
}

// One empty term, which selects ASCII with no upper set; it applies to a dataset that declares
// nothing at its top level.
const std::vector<std::string> DEFAULT_REPERTOIRE = {""};

// Decodes one item and, through recursion, its sequences. An item's own declaration replaces the
// inherited one for itself and the items below it; an item without one uses that of the enclosing
// item.
void convert_item(DcmItem& item, const std::vector<std::string>& inherited) {
  std::optional<std::vector<std::string>> own;
  DcmElement* declaration = nullptr;
  if (item.findAndGetElement(DCM_SpecificCharacterSet, declaration, OFFalse).good() && declaration != nullptr) {
    OFString value;
    if (declaration->getOFStringArray(value).bad()) throw ParserSafetyError("character set unreadable");
    own = split_character_set_terms(std::string_view(value.c_str(), value.length()));
  }
  const std::vector<std::string>& terms = own ? *own : inherited;
  const bool extended = uses_code_extensions(terms);
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    if (element->ident() == EVR_SQ) {
      auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
      // Passes the terms in force here, not `inherited`, so nested items follow the nearest
      // declaration above them.
      for (unsigned long j = 0; j < sequence.card(); ++j) convert_item(*sequence.getItem(j), terms);
    } else if (element->isAffectedBySpecificCharacterSet()) {
      char* raw = nullptr;
      Uint32 length = 0;
      if (element->getString(raw, length).bad()) throw ParserSafetyError("text value unreadable");
      // An empty element has nothing to decode and stays as it is.
      if (raw == nullptr || length == 0) continue;
      const std::string_view bytes(raw, length);
      // Only in person names do '^' and '=' restore the initial sets; elsewhere they are ordinary
      // characters.
      const bool person_name = element->ident() == EVR_PN;
      const std::string text = extended ? decode_code_extension_text(bytes, terms, person_name)
                                        : decode_plain_text(bytes, terms, person_name);
      // Only values that changed are written back; plain ASCII text is the same in UTF-8.
      if (text != bytes && element->putString(text.c_str(), static_cast<Uint32>(text.size())).bad()) {
        throw ParserSafetyError("text value could not be replaced");
      }
    }
  }
  // Only an existing declaration is rewritten. Text under the default repertoire can hold nothing
  // but bytes below 80H, which are valid with or without a declaration, and items that inherit are
  // covered by the enclosing one.
  if (own && declaration->putString("ISO_IR 192").bad()) throw ParserSafetyError("character set could not be replaced");
}

}  // namespace

// The check runs before anything is changed, so a dataset goes through one of the two conversions,
// not both. A failure in DCMTK's conversion raises the same exception type as one in ours.
void convert_dicom_text_to_utf8(DcmItem& dataset) {
  if (needs_own_conversion(dataset, false)) {
    convert_item(dataset, DEFAULT_REPERTOIRE);
  } else if (dataset.convertToUTF8().bad()) {
    throw ParserSafetyError("character set conversion failed");
  }
}

}  // namespace larkspan
