// Subword tokenizer for the model pack's "tokenizer.json" (the common JSON tokenizer format).
//
// Supported subset: normalizer null or "BertNormalizer"; pre_tokenizer null or
// "BertPreTokenizer"; model "WordPiece"; post_processor null, "BertProcessing" or
// "TemplateProcessing" (single-sequence template); truncation null or
// {"max_length", "stride"}. Added tokens are not matched inside the input text: a literal
// "[SEP]" in a note is tokenized as ordinary characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/canonical_json.hpp"

namespace larkspan {

// A tokenizer definition that cannot be read or uses a feature outside the supported subset.
class TokenizerError : public LarkSpanError {
 public:
  using LarkSpanError::LarkSpanError;
  const char* kind_name() const noexcept override { return "TokenizerError"; }
};

// One encoding window. All vectors have one entry per token; offsets are [start, end) in code
// points of the encoded text, (0, 0) for special tokens.
struct TokenEncoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  // Further windows when truncation cut the text (each overlaps the previous by the stride).
  std::vector<TokenEncoding> overflowing;
};

class SubwordTokenizer {
 public:
  // Throws TokenizerError when the file cannot be read, is not JSON, or uses an unsupported
  // model, normalizer, pre-tokenizer or post-processor type.
  static SubwordTokenizer from_file(const std::filesystem::path& path);
  static SubwordTokenizer from_json(const Json& definition);

  // Windows of at most max_length tokens (special tokens included), consecutive windows
  // sharing `stride` tokens. Throws std::invalid_argument when the window leaves no room past
  // the special tokens and the stride.
  void enable_truncation(std::size_t max_length, std::size_t stride);
  void disable_truncation() noexcept { max_length_.reset(); }

  // Throws std::invalid_argument for malformed UTF-8; never for well-formed text.
  TokenEncoding encode(std::string_view text, bool add_special_tokens = true) const;
  // The same for text already decoded into code points.
  TokenEncoding encode(std::u32string_view chars, bool add_special_tokens = true) const;

  std::size_t vocab_size() const noexcept { return vocab_.size(); }
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

 private:
  struct Piece {
    std::int64_t id;
    std::size_t start;
    std::size_t end;
  };
  struct SpecialToken {
    std::int64_t id;
    std::int64_t type_id;
  };

  SubwordTokenizer() = default;
  // from_json for either JSON type: the file is parsed into an unordered one, whose objects take
  // a key in logarithmic time (an ordered one searches its keys, quadratic in the vocabulary).
  template <class Definition>
  static SubwordTokenizer from_definition(const Definition& definition);
  void word_pieces(const std::u32string& word, const std::vector<std::size_t>& origin,
                   std::vector<Piece>& out) const;
  TokenEncoding assemble(const std::vector<Piece>& pieces, std::size_t begin, std::size_t end,
                         bool add_special_tokens) const;

  // Looked up by string_view: a word's candidate pieces are slices of its UTF-8.
  struct PieceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view piece) const noexcept { return std::hash<std::string_view>{}(piece); }
  };
  std::unordered_map<std::string, std::int64_t, PieceHash, std::equal_to<>> vocab_;
  std::size_t longest_entry_bytes_ = 0;  // no longer candidate can be in the vocabulary
  std::int64_t unk_id_ = 0;
  std::string continuing_prefix_ = "##";
  std::size_t max_input_chars_per_word_ = 100;
  bool normalize_ = false;
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = false;
  bool lowercase_ = false;
  bool bert_pre_tokenizer_ = false;
  std::vector<SpecialToken> prefix_specials_;  // before the sequence
  std::vector<SpecialToken> suffix_specials_;  // after it
  std::int64_t sequence_type_id_ = 0;
  std::optional<std::size_t> max_length_;
  std::size_t stride_ = 0;
};

}  // namespace larkspan
