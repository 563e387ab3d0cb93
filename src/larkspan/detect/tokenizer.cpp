/*
 * Loads a WordPiece definition from JSON into a vocabulary and a set of switches, and turns text
 * into windows of token ids with source offsets. Both loaders end in from_definition, which throws
 * on component types it does not support. encode normalises code points while recording where each
 * came from, splits the result into words that word_pieces matches against the vocabulary, and has
 * assemble cut the pieces into windows. The recorded origins keep offsets pointing at the text as
 * given, whatever normalisation drops or expands. Encoding changes no member, so truncation must
 * be set beforehand.
 */
#include "larkspan/detect/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// Ideographs only: kana and hangul lie outside these ranges, so they stay joined to their
// neighbours as letters do.
bool is_cjk(char32_t c) noexcept {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Characters the normalizer's text cleaning drops (tab, line feed and carriage return are
// white space, not control).
bool is_removed_control(char32_t c) noexcept {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  // U+FFFD is a symbol by Unicode category and would get past the switch below, hence the test by
  // value.
  if (c == 0 || c == 0xFFFD) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    // Format characters include zero-width ones. A dropped character leaves no gap: "ab", U+200B,
    // "cd" becomes the single word "abcd".
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) noexcept {
  // The ASCII ranges are listed because Unicode classes some of them, such as $, +, < and ~, as
  // symbols; by category alone "a+b" would stay one word instead of three.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// A missing key and an explicit null both give the fallback; a value of another type throws, so a
// malformed definition is not mistaken for a default.
template <class Definition>
std::string json_string(const Definition& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw TokenizerError(std::string("tokenizer.json: \"") + key + "\" is not a string");
  return it->template get<std::string>();
}

template <class Definition>
bool json_bool(const Definition& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw TokenizerError(std::string("tokenizer.json: \"") + key + "\" is not a boolean");
  return it->template get<bool>();
}

// A component without a type yields "", which matches none of the names the callers accept and so
// ends in their "unsupported" errors.
template <class Definition>
std::string type_of(const Definition& component) {
  if (!component.is_object()) throw TokenizerError("tokenizer.json: a component is not an object");
  return json_string(component, "type", "");
}

}  // namespace

SubwordTokenizer SubwordTokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("cannot read tokenizer definition: " + path.filename().string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json definition;
  try {
    definition = nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& error) {
    throw TokenizerError(std::string("tokenizer.json is not valid JSON: ") + error.what());
  }
  return from_definition(definition);
}

SubwordTokenizer SubwordTokenizer::from_json(const Json& definition) { return from_definition(definition); }

// The order of the sections matters. The vocabulary comes first because the unknown token and the
// template's special tokens are looked up in it; truncation comes last because enable_truncation
// counts the special tokens that the post-processor section adds.
template <class Definition>
SubwordTokenizer SubwordTokenizer::from_definition(const Definition& definition) {
  using Json = Definition;
  if (!definition.is_object()) throw TokenizerError("tokenizer.json is not a JSON object");
  SubwordTokenizer tok;

  auto model_it = definition.find("model");
  if (model_it == definition.end()) throw TokenizerError("tokenizer.json has no \"model\"");
  const Json& model = *model_it;
  std::string model_type = type_of(model);
  if (model_type != "WordPiece") {
    throw TokenizerError("unsupported tokenizer model type: " + (model_type.empty() ? std::string("(none)") : model_type));
  }
  auto vocab_it = model.find("vocab");
  if (vocab_it == model.end() || !vocab_it->is_object() || vocab_it->empty()) {
    throw TokenizerError("tokenizer.json: WordPiece model has no vocabulary");
  }
  for (const auto& [token, id] : vocab_it->items()) {
    if (!id.is_number_integer()) throw TokenizerError("tokenizer.json: vocabulary id is not an integer");
    tok.vocab_.emplace(token, id.template get<std::int64_t>());
    // Measured in bytes of the whole key, continuing prefix included, which is why word_pieces
    // adds the prefix length before comparing with it.
    tok.longest_entry_bytes_ = std::max(tok.longest_entry_bytes_, token.size());
  }
  std::string unk = json_string(model, "unk_token", "[UNK]");
  auto unk_id = tok.token_to_id(unk);
  // Required even if the text never needs it: word_pieces falls back on this id for a word it
  // cannot match.
  if (!unk_id) throw TokenizerError("tokenizer.json: unknown token " + unk + " is not in the vocabulary");
  tok.unk_id_ = *unk_id;
  tok.continuing_prefix_ = json_string(model, "continuing_subword_prefix", "##");
  // A missing or negative limit leaves the member's default of 100.
  if (auto it = model.find("max_input_chars_per_word"); it != model.end() && it->is_number_unsigned()) {
    tok.max_input_chars_per_word_ = it->template get<std::size_t>();
  }

  // Without a normalizer, lower-casing and accent stripping keep their false defaults and
  // normalize_ stays false, so encode passes characters through unchanged and does not isolate CJK
  // characters.
  if (auto it = definition.find("normalizer"); it != definition.end() && !it->is_null()) {
    std::string type = type_of(*it);
    if (type != "BertNormalizer") throw TokenizerError("unsupported tokenizer normalizer type: " + type);
    tok.normalize_ = true;
    tok.clean_text_ = json_bool(*it, "clean_text", true);
    tok.handle_chinese_chars_ = json_bool(*it, "handle_chinese_chars", true);
    tok.lowercase_ = json_bool(*it, "lowercase", true);
    // Accents follow lower-casing unless stated.
    tok.strip_accents_ = json_bool(*it, "strip_accents", tok.lowercase_);
  }

  // Without a pre-tokenizer neither white space nor punctuation separates words; only CJK
  // isolation, if the normalizer asks for it, still does.
  if (auto it = definition.find("pre_tokenizer"); it != definition.end() && !it->is_null()) {
    std::string type = type_of(*it);
    if (type != "BertPreTokenizer") throw TokenizerError("unsupported tokenizer pre_tokenizer type: " + type);
    tok.bert_pre_tokenizer_ = true;
  }

  auto special = [&](const std::string& content) {
    auto id = tok.token_to_id(content);
    if (!id) throw TokenizerError("tokenizer.json: special token " + content + " is not in the vocabulary");
    return *id;
  };
  if (auto it = definition.find("post_processor"); it != definition.end() && !it->is_null()) {
    std::string type = type_of(*it);
    // Each entry is a [token, id] pair. The id is taken from the pair without a vocabulary lookup,
    // and the type id is 0.
    if (type == "BertProcessing") {
      for (const char* key : {"cls", "sep"}) {
        const Json& pair = it->value(key, Json());
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_integer()) {
          throw TokenizerError(std::string("tokenizer.json: BertProcessing \"") + key + "\" is malformed");
        }
        SpecialToken token{pair[1].template get<std::int64_t>(), 0};
        (std::string(key) == "cls" ? tok.prefix_specials_ : tok.suffix_specials_).push_back(token);
      }
    } else if (type == "TemplateProcessing") {
      const Json& single = it->value("single", Json());
      if (!single.is_array()) throw TokenizerError("tokenizer.json: TemplateProcessing has no single template");
      // Special tokens go before or after the text according to whether the sequence piece has
      // been seen: [CLS], sequence, [SEP] gives one prefix and one suffix token.
      bool seen_sequence = false;
      for (const Json& piece : single) {
        if (piece.contains("SpecialToken")) {
          const Json& st = piece["SpecialToken"];
          SpecialToken token{special(json_string(st, "id", "")), st.value("type_id", std::int64_t{0})};
          (seen_sequence ? tok.suffix_specials_ : tok.prefix_specials_).push_back(token);
        } else if (piece.contains("Sequence")) {
          if (seen_sequence) throw TokenizerError("tokenizer.json: single template names two sequences");
          seen_sequence = true;
          tok.sequence_type_id_ = piece["Sequence"].value("type_id", std::int64_t{0});
        } else {
          throw TokenizerError("tokenizer.json: unknown TemplateProcessing piece");
        }
      }
    } else {
      throw TokenizerError("unsupported tokenizer post_processor type: " + type);
    }
  }

  if (auto it = definition.find("truncation"); it != definition.end() && !it->is_null()) {
    if (!it->is_object() || !it->contains("max_length")) throw TokenizerError("tokenizer.json: truncation is malformed");
    // Wrong JSON types and the std::invalid_argument of enable_truncation both surface as
    // TokenizerError, so a bad window in the definition reads as a bad definition.
    try {
      tok.enable_truncation(it->at("max_length").template get<std::size_t>(), it->value("stride", std::size_t{0}));
    } catch (const std::exception& error) {
      throw TokenizerError(std::string("tokenizer.json: truncation is invalid: ") + error.what());
    }
  }
  return tok;
}

// The check keeps the unsigned subtractions in encode from wrapping and its step at 1 or more,
// without which the window loop would not advance. With 2 special tokens and a max_length of 512,
// a stride of 509 is accepted and 510 is refused. The members change only after the check passes.
void SubwordTokenizer::enable_truncation(std::size_t max_length, std::size_t stride) {
  std::size_t specials = prefix_specials_.size() + suffix_specials_.size();
  if (max_length <= specials || max_length - specials <= stride) {
    throw std::invalid_argument("truncation window must exceed the special tokens and the stride");
  }
  max_length_ = max_length;
  stride_ = stride;
}

std::optional<std::int64_t> SubwordTokenizer::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
// "unaffable" gives pieces over [0, 2), [2, 5) and [5, 9). `origin` holds one source index per
// code point of `word`, in ascending order.
void SubwordTokenizer::word_pieces(const std::u32string& word, const std::vector<std::size_t>& origin,
                                   std::vector<Piece>& out) const {
  if (word.empty()) return;
  std::size_t word_start = origin.front();
  std::size_t word_end = origin.back() + 1;
  // The limit counts normalised code points, not bytes; a longer word becomes one unknown token
  // spanning all of it.
  if (word.size() > max_input_chars_per_word_) {
    out.push_back({unk_id_, word_start, word_end});
    return;
  }
  // Candidates are slices of the word's UTF-8 (behind the continuing prefix after the first
  // piece), longest first; those longer than every vocabulary entry are not looked up.
  const std::string utf8 = to_utf8(word);
  std::vector<std::size_t> at;  // byte offset of each code point, and the end
  at.reserve(word.size() + 1);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only first bytes are recorded.
    // Characters of 1, 2 and 3 bytes give the offsets 0, 1, 3 and, with the end, 6.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  at.push_back(utf8.size());
  std::string continued = continuing_prefix_;
  // Held back until the whole word has matched: if a later part fails, the earlier pieces are
  // discarded and the word yields a single unknown token.
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  while (pos < word.size()) {
    // With a longest entry of 8 bytes and the prefix "##", a continuing candidate can hold 6 bytes
    // of the word, such as two three-byte ideographs.
    const std::size_t lead = pos > 0 ? continuing_prefix_.size() : 0;
    std::size_t end = word.size();
    while (end > pos && lead + at[end] - at[pos] > longest_entry_bytes_) --end;
    std::optional<std::int64_t> found;
    while (end > pos) {
      const std::string_view slice(utf8.data() + at[pos], at[end] - at[pos]);
      std::string_view candidate = slice;
      if (pos > 0) {
        // Cuts the buffer back to the bare prefix, so each shorter slice is tried without building
        // a new string.
        continued.resize(continuing_prefix_.size());
        continued.append(slice);
        candidate = continued;
      }
      // `end` only shrinks, so the first hit is the longest one.
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (!found) {
      out.push_back({unk_id_, word_start, word_end});
      return;
    }
    // The end is the source index of the piece's last character plus one, so source characters
    // dropped inside the piece fall within its span.
    pieces.push_back({*found, origin[pos], origin[end - 1] + 1});
    pos = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

TokenEncoding SubwordTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return encode(std::u32string_view(to_utf32(text)), add_special_tokens);
}

TokenEncoding SubwordTokenizer::encode(std::u32string_view chars, bool add_special_tokens) const {

  // Normalise character by character, remembering which source character each output came from.
  std::u32string normalized;
  // Parallel to `normalized`: a dropped character adds to neither, and one that decomposes into
  // several adds its index once for each. A hangul syllable may become three jamo that all point
  // to the same source character.
  std::vector<std::size_t> origin;
  normalized.reserve(chars.size());
  origin.reserve(chars.size());
  UErrorCode status = U_ZERO_ERROR;
  // The pointer doubles as the switch for accent stripping. ICU owns the instance, so it is not
  // freed here.
  const icu::Normalizer2* nfd = strip_accents_ ? icu::Normalizer2::getNFDInstance(status) : nullptr;
  if (U_FAILURE(status)) throw std::runtime_error("Unicode decomposition is unavailable");
  auto emit = [&](char32_t c, std::size_t index) {
    // u_tolower maps one code point to one, which keeps the two vectors the same length. It runs
    // after decomposition, on the base letter.
    if (lowercase_) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    normalized.push_back(c);
    origin.push_back(index);
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (normalize_ && clean_text_) {
      // Tab and line breaks pass this test on purpose and become spaces on the next line, so they
      // still separate words.
      if (is_removed_control(c)) continue;
      if (is_unicode_whitespace(c)) c = U' ';
    }
    if (nfd != nullptr) {
      icu::UnicodeString decomposed;
      if (nfd->getDecomposition(static_cast<UChar32>(c), decomposed)) {
        for (int32_t k = 0; k < decomposed.length();) {
          // ICU strings are UTF-16, so the step is one or two units depending on the code point.
          UChar32 d = decomposed.char32At(k);
          k += U16_LENGTH(d);
          if (u_charType(d) != U_NON_SPACING_MARK) emit(static_cast<char32_t>(d), i);
        }
        continue;
      }
      // A mark that has no decomposition of its own, as when the source text already stores
      // accents separately, is dropped here.
      if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    }
    emit(c, i);
  }

  // Split into words: white space separates, CJK characters and punctuation stand alone.
  std::vector<Piece> pieces;
  std::u32string word;
  std::vector<std::size_t> word_origin;
  // Harmless on an empty word, because word_pieces returns at once; runs of spaces therefore
  // produce no tokens.
  auto flush = [&]() {
    word_pieces(word, word_origin, pieces);
    word.clear();
    word_origin.clear();
  };
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    char32_t c = normalized[i];
    // The two halves depend on different components: ideographs on the normalizer, punctuation on
    // the pre-tokenizer. With both, "血压:120" becomes 血, 压, ":" and "120".
    bool isolate = (normalize_ && handle_chinese_chars_ && is_cjk(c)) || (bert_pre_tokenizer_ && is_punctuation(c));
    if (bert_pre_tokenizer_ && is_unicode_whitespace(c)) {
      flush();
    } else if (isolate) {
      flush();
      word.push_back(c);
      word_origin.push_back(origin[i]);
      flush();
    } else {
      word.push_back(c);
      word_origin.push_back(origin[i]);
    }
  }
  // The last word has no separator after it.
  flush();

  std::size_t specials = add_special_tokens ? prefix_specials_.size() + suffix_specials_.size() : 0;
  // Text without any pieces also ends here and gives one window, holding just the special tokens
  // if they were asked for.
  if (!max_length_ || pieces.size() + specials <= *max_length_) {
    return assemble(pieces, 0, pieces.size(), add_special_tokens);
  }
  // Windows of `width` content tokens, each starting `width - stride` after the previous one.
  std::size_t width = *max_length_ - specials;
  // With a max_length of 8, 2 special tokens and a stride of 2, the width is 6 and the step 4, so
  // 12 pieces give [0, 6), [4, 10) and [8, 12).
  std::size_t step = width - stride_;
  TokenEncoding first;
  for (std::size_t begin = 0;; begin += step) {
    std::size_t end = std::min(begin + width, pieces.size());
    TokenEncoding window = assemble(pieces, begin, end, add_special_tokens);
    if (begin == 0) {
      first = std::move(window);
    } else {
      // Later windows all hang directly off the first, in text order; none is nested in another.
      first.overflowing.push_back(std::move(window));
    }
    // Stopping at the first window that reaches the end avoids one made up only of overlap: 10
    // pieces in the example above stop after [4, 10).
    if (end == pieces.size()) break;
  }
  return first;
}

TokenEncoding SubwordTokenizer::assemble(const std::vector<Piece>& pieces, std::size_t begin,
                                         std::size_t end, bool add_special_tokens) const {
  TokenEncoding enc;
  // The four vectors grow together through this one helper. The mask is 1 throughout because no
  // padding is added.
  auto push = [&](std::int64_t id, std::int64_t type_id, std::size_t start, std::size_t stop) {
    enc.ids.push_back(id);
    enc.type_ids.push_back(type_id);
    enc.attention_mask.push_back(1);
    enc.offsets.emplace_back(start, stop);
  };
  if (add_special_tokens) {
    for (const SpecialToken& s : prefix_specials_) push(s.id, s.type_id, 0, 0);
  }
  for (std::size_t i = begin; i < end; ++i) push(pieces[i].id, sequence_type_id_, pieces[i].start, pieces[i].end);
  if (add_special_tokens) {
    for (const SpecialToken& s : suffix_specials_) push(s.id, s.type_id, 0, 0);
  }
  return enc;
}

}  // namespace larkspan
