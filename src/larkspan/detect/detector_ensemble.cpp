#include "larkspan/detect/detector_ensemble.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <stdexcept>

#include "larkspan/detect/header_classification.hpp"
#include "larkspan/detect/range_cover.hpp"
#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

namespace {

std::string quoted(std::string_view literal) { return "\\Q" + std::string(literal) + "\\E"; }

// Tokens are exactly as long as the factory makes them: an open-ended length let one mask run
// on into a token written right after it, and over original characters glued to a token.
std::string base32_run(std::size_t length) { return "[A-Z2-7]{" + std::to_string(length) + "}"; }

std::string safe_token_pattern_text() {
  const std::string trace = quoted(TRACE_MARK) + "(?:PROJ|F|C|R|T|I|B|D-[A-Z]+|RES)" + quoted({&TRACE_SEPARATOR, 1}) +
                            base32_run(TRACE_TOKEN_LENGTH);
  const std::string pseudonym =
      quoted(PSEUDONYM_MARK) + "[A-Z]+" + quoted({&PSEUDONYM_SEPARATOR, 1}) + base32_run(PSEUDONYM_TOKEN_LENGTH);
  return "(?:" + quoted(TRACE_LABEL_OPEN) + trace + quoted(TRACE_LABEL_CLOSE) + "|" + trace + "|" + pseudonym + ")";
}

}  // namespace

const std::string SAFE_TOKEN = safe_token_pattern_text();

namespace {

constexpr double HEADER_CONFIDENCE = 0.995;
// Above this many header texts the memo is simply started afresh.
constexpr std::size_t HEADER_MEMO_MAX_ITEMS = 4096;

const PcrePattern& safe_token_pattern() {
  static const PcrePattern pattern(SAFE_TOKEN);
  return pattern;
}

const PcrePattern& segment_break_pattern() {
  static const PcrePattern pattern(MODEL_SEGMENT_BREAK);
  return pattern;
}

const icu::Normalizer2& nfkc_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("NFKC normaliser unavailable");
  return *normalizer;
}

// Decodes the code point at `offset` and advances; malformed input is refused because offsets
// would no longer agree with the callers' code-point counts.
char32_t next_code_point(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) throw std::invalid_argument("text is not valid UTF-8");
  offset = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_isalpha(static_cast<UChar32>(c));
}

bool has_letter(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (is_letter(next_code_point(text, offset))) return true;
  }
  return false;
}

// Without a letter or digit a span cannot identify anyone (a form's "________" blank).
bool has_letter_or_digit(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (u_isalnum(static_cast<UChar32>(next_code_point(text, offset)))) return true;
  }
  return false;
}

// True when the text has at most `limit` code points, without counting long texts in full.
bool fits_code_points(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return true;
  if (text.size() > 4 * limit) return false;
  return code_point_count(text) <= limit;
}

std::int64_t margin_key(double margin) { return std::llround(margin * 1e6); }

Entity clone(const Entity& finding) {
  Entity copy = finding;
  copy.replacement.reset();
  return copy;
}

std::vector<Entity> clones(const std::vector<Entity>& findings) {
  std::vector<Entity> copies;
  copies.reserve(findings.size());
  for (const Entity& finding : findings) copies.push_back(clone(finding));
  return copies;
}

// Code-point addressing of one UTF-8 text, built lazily: most surfaces have no finding, an
// ASCII text needs no table at all, and a short one is walked rather than indexed.
class CodePointText {
 public:
  explicit CodePointText(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::int64_t length() {
    index();
    return length_;
  }
  // Text between two code-point offsets, clipped to the text.
  std::string_view substr(std::int64_t start, std::int64_t end) {
    index();
    const std::int64_t last = length_;
    start = std::clamp<std::int64_t>(start, 0, last);
    end = std::clamp<std::int64_t>(end, start, last);
    const std::size_t first = byte_at(start);
    return text_.substr(first, byte_at(end) - first);
  }
  // Code-point offset of a byte offset that starts a code point.
  std::int64_t code_point_at(std::size_t byte) {
    index();
    if (ascii_) return static_cast<std::int64_t>(byte);
    if (walked_) {
      const auto end = text_.begin() + static_cast<std::ptrdiff_t>(std::min(byte, text_.size()));
      return std::count_if(text_.begin(), end, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    }
    return std::lower_bound(byte_at_.begin(), byte_at_.end(), byte) - byte_at_.begin();
  }

 private:
  std::size_t byte_at(std::int64_t code_point) {
    if (ascii_) return static_cast<std::size_t>(code_point);
    if (!walked_) return byte_at_[static_cast<std::size_t>(code_point)];
    // Findings arrive in any order: walk from the nearest checkpoint at or before the point.
    std::int64_t point = code_point & ~static_cast<std::int64_t>(CHECKPOINT_EVERY - 1);
    std::size_t byte = checkpoints_[static_cast<std::size_t>(code_point) / CHECKPOINT_EVERY];
    while (point < code_point) {
      ++byte;
      while (byte < text_.size() && (static_cast<unsigned char>(text_[byte]) & 0xC0) == 0x80) ++byte;
      ++point;
    }
    return byte;
  }

  void index() {
    if (length_ >= 0) return;
    ascii_ = is_ascii(text_);
    if (ascii_) {
      length_ = static_cast<std::int64_t>(text_.size());
      return;
    }
    if (text_.size() <= WALK_LIMIT) {
      walked_ = true;
      std::size_t points = 0;
      for (std::size_t byte = 0; byte < text_.size();) {
        // Eight bytes at a time while no checkpoint falls among them.
        if (byte + 8 <= text_.size()) {
          const std::size_t starts = code_point_starts_in_eight(text_.data() + byte);
          const std::size_t into = points % CHECKPOINT_EVERY;
          if (starts == 0 || (into != 0 && into + starts <= CHECKPOINT_EVERY)) {
            points += starts;
            byte += 8;
            continue;
          }
        }
        if ((static_cast<unsigned char>(text_[byte]) & 0xC0) != 0x80) {
          if (points % CHECKPOINT_EVERY == 0) checkpoints_[points / CHECKPOINT_EVERY] = static_cast<std::uint16_t>(byte);
          ++points;
        }
        ++byte;
      }
      // The end of the text is a place too (a finding may end there).
      if (points % CHECKPOINT_EVERY == 0) checkpoints_[points / CHECKPOINT_EVERY] = static_cast<std::uint16_t>(text_.size());
      length_ = static_cast<std::int64_t>(points);
      return;
    }
    byte_at_.reserve(text_.size() + 1);
    std::size_t offset = 0;
    while (offset < text_.size()) {
      byte_at_.push_back(offset);
      next_code_point(text_, offset);
    }
    byte_at_.push_back(text_.size());
    length_ = static_cast<std::int64_t>(byte_at_.size()) - 1;
  }

  static constexpr std::size_t WALK_LIMIT = 1024;
  static constexpr std::size_t CHECKPOINT_EVERY = 16;
  std::string_view text_;
  std::int64_t length_ = -1;  // unknown until indexed
  bool ascii_ = false;
  bool walked_ = false;
  // For short texts, the byte offset of every sixteenth code point (and of the end when it falls
  // on one): no table per code point, no walk longer than fifteen characters.
  std::array<std::uint16_t, WALK_LIMIT / CHECKPOINT_EVERY + 1> checkpoints_{};
  std::vector<std::size_t> byte_at_;
};

void remap_in_place(Entity& finding, CodePointText& source, const std::vector<std::int64_t>& offsets) {
  if (offsets.empty()) {
    // The identity: only clip to the text, as the table's last entry would.
    const std::int64_t last = source.length();
    finding.start = std::clamp<std::int64_t>(finding.start, 0, last);
    finding.end = std::clamp<std::int64_t>(finding.end, finding.start, last);
  } else {
    const std::int64_t last = static_cast<std::int64_t>(offsets.size()) - 1;
    const std::int64_t start = offsets[std::clamp<std::int64_t>(finding.start, 0, last)];
    finding.end = finding.end <= 0 ? start : offsets[std::clamp<std::int64_t>(finding.end - 1, 0, last)] + 1;
    finding.start = start;
  }
  // Usually the normalised text already held the same characters; keep the string then.
  const std::string_view text = source.substr(finding.start, finding.end);
  if (finding.text != text) finding.text.assign(text);
  finding.replacement.reset();
}

// Appends the findings remapped onto the source, keeping only allowed types.
void append_remapped(std::vector<Entity>& into, std::vector<Entity> findings, CodePointText& source,
                     const std::vector<std::int64_t>& offsets, const AllowedEntityTypes& allowed_entity_types) {
  for (Entity& finding : findings) {
    if (allowed_entity_types && !allowed_entity_types->contains(finding.entity_type)) continue;
    remap_in_place(finding, source, offsets);
    into.push_back(std::move(finding));
  }
}

// Code-point spans of every SAFE_TOKEN match and of every generated marker word.
std::vector<std::pair<std::int64_t, std::int64_t>> safe_token_ranges(CodePointText& text) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const std::string_view marker : GENERATED_MARKERS) {
    for (std::size_t at = text.text().find(marker); at != std::string_view::npos;
         at = text.text().find(marker, at + marker.size())) {
      ranges.emplace_back(text.code_point_at(at), text.code_point_at(at + marker.size()));
    }
  }
  if (text.text().find(TOKEN_STEM) == std::string_view::npos) return ranges;
  for (const PcrePattern::Match& match : safe_token_pattern().find_all(text.text())) {
    ranges.emplace_back(text.code_point_at(match.start), text.code_point_at(match.end));
  }
  return ranges;
}

// The text with the program's own marker words blanked (they are ASCII: offsets stay). The model
// must not read them as context: beside "CACHED_VALUE:" it took a formula's cached number for an
// address, where the number alone is never read.
std::string_view without_generated_markers(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return text;  // every marker holds one
  thread_local std::string blanked;
  bool any = false;
  for (const std::string_view marker : GENERATED_MARKERS) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) {
      if (!any) {
        blanked.assign(text);
        any = true;
      }
      blanked.replace(at, marker.size(), marker.size(), ' ');
    }
  }
  return any ? std::string_view(blanked) : text;
}

int detector_rank(const std::string& detector) {
  if (detector == "header") return 3;
  if (detector == "rule") return 2;
  if (detector == "onnx-pii") return 1;
  return 0;
}

struct ModelSegment {
  std::string text;
  std::int64_t start;  // code points into the normalised text
};

// Pieces between separator runs, trimmed, that hold at least one letter.
std::vector<ModelSegment> model_segments(std::string_view normalized) {
  std::vector<ModelSegment> segments;
  std::size_t piece_begin = 0;
  std::int64_t piece_start = 0;  // code points
  auto take_piece = [&](std::size_t piece_end) {
    std::string_view piece = normalized.substr(piece_begin, piece_end - piece_begin);
    std::size_t offset = 0;
    std::int64_t leading = 0;
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    bool letter = false;
    while (offset < piece.size()) {
      const std::size_t begin = offset;
      const char32_t c = next_code_point(piece, offset);
      if (is_unicode_whitespace(c)) {
        if (first == std::string_view::npos) ++leading;
        continue;
      }
      if (first == std::string_view::npos) first = begin;
      last_end = offset;
      letter = letter || is_letter(c);
    }
    if (letter) segments.push_back({std::string(piece.substr(first, last_end - first)), piece_start + leading});
  };
  for (const PcrePattern::Match& match : segment_break_pattern().find_all(normalized)) {
    take_piece(match.start);
    piece_start += static_cast<std::int64_t>(code_point_count(normalized.substr(piece_begin, match.end - piece_begin)));
    piece_begin = match.end;
  }
  take_piece(normalized.size());
  return segments;
}

std::string selection_key(const AllowedEntityTypes& allowed) {
  if (!allowed) return "*";
  std::uint32_t mask = 0;
  for (EntityType type : *allowed) mask |= 1U << static_cast<unsigned>(type);
  return std::to_string(mask);
}

// Every component but the text is delimited or length-prefixed, so distinct keys never collide.
// Written into `key`, whose storage a caller reuses from surface to surface.
void surface_key(std::string& key, std::string_view text, const std::optional<std::string>& header,
                 std::int64_t margin, const std::string& selection) {
  char margin_digits[24];
  const std::size_t margin_size =
      static_cast<std::size_t>(std::to_chars(margin_digits, margin_digits + sizeof(margin_digits), margin).ptr - margin_digits);
  char header_digits[24];
  const std::size_t header_size =
      header ? static_cast<std::size_t>(std::to_chars(header_digits, header_digits + sizeof(header_digits), header->size()).ptr -
                                        header_digits)
             : 0;
  // Sized once and copied into, rather than appended to piece by piece.
  key.resize(margin_size + 1 + selection.size() + 1 + (header ? header_size + 1 + header->size() : 1) + 1 + text.size());
  char* out = key.data();
  auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put({margin_digits, margin_size});
  put("|");
  put(selection);
  put("|");
  if (header) {
    put({header_digits, header_size});
    put(":");
    put(*header);
  } else {
    put("-");
  }
  put("|");
  put(text);
}

// The surface cache's hash of a key that surface_key wrote: the hash of the text (which a batch's
// table of duplicates uses too) mixed with the hash of the rest, so a surface's text is hashed once.
std::size_t surface_hash(std::string_view key, std::size_t text_size, std::size_t text_hash) {
  const std::size_t rest = std::hash<std::string_view>{}(key.substr(0, key.size() - text_size));
  return (rest * 0x9E3779B97F4A7C15ull) ^ text_hash;
}

}  // namespace

namespace {

// NFKC forms of the halfwidth and fullwidth forms block (U+FF00..U+FFEF), which Chinese text uses
// for most of its punctuation, computed once with the normaliser itself.
const std::array<std::string, 0xF0>& fullwidth_forms() {
  static const std::array<std::string, 0xF0> forms = [] {
    std::array<std::string, 0xF0> out;
    const icu::Normalizer2& normalizer = nfkc_normalizer();
    for (char32_t c = 0xFF00; c < 0xFFF0; ++c) {
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString normalized = normalizer.normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
      if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
      normalized.toUTF8String(out[c - 0xFF00]);
    }
    return out;
  }();
  return forms;
}

}  // namespace

namespace {

// Appends the normal form of non-ASCII `text` to `out` (which may already hold other texts) and
// fills `offsets` as normalize_with_offsets does; with `empty_when_identity`, leaves it empty when
// every code point normalised to exactly one.
void append_normalized(std::string_view text, std::string& out, std::vector<std::int64_t>& offsets,
                       bool empty_when_identity) {
  struct {
    std::string& text;
    std::vector<std::int64_t>& offsets;
  } result{out, offsets};
  result.offsets.clear();
  const icu::Normalizer2& normalizer = nfkc_normalizer();
  std::int64_t index = 0;
  // The offsets are written out only from the first expansion on; until then every index maps
  // to itself and the table would be 0, 1, 2 ...
  bool written = false;
  auto write_identity = [&](std::int64_t entries) {
    result.offsets.reserve(text.size() + 1);
    result.offsets.resize(static_cast<std::size_t>(entries));
    std::iota(result.offsets.begin(), result.offsets.end(), std::int64_t{0});
    written = true;
  };
  // One result code point from source code point `index`; `first` for its first piece.
  auto add_piece = [&](bool first) {
    if (!written) {
      if (first) return;
      write_identity(index + 1);
    }
    result.offsets.push_back(index);
  };
  std::size_t offset = 0;
  icu::UnicodeString decomposition;
  // Characters that are their own normal form are copied in runs.
  std::size_t unchanged_from = 0;
  auto flush = [&](std::size_t until) {
    result.text.append(text.substr(unchanged_from, until - unchanged_from));
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (offset < text.size()) {
    const std::size_t begin = offset;
    // A code point without a decomposition mapping is its own NFKC form; the unified ideographs
    // U+4E00..U+9FFF have none. Those two kinds are most of the text: recognised from the bytes
    // (E4 B8 80 .. E9 BF BF), without decoding.
    const unsigned lead = bytes[offset];
    if (lead < 0x80) {
      // A run of ASCII, eight bytes at a time while no offsets are written.
      if (!written && offset + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + offset, 8);
        if ((word & 0x8080808080808080ull) == 0) {
          offset += 8;
          index += 8;
          continue;
        }
      }
      ++offset;
      if (written) result.offsets.push_back(index);
      ++index;
      continue;
    }
    if (lead >= 0xE4 && lead <= 0xE9 && offset + 2 < text.size() && (lead != 0xE4 || bytes[offset + 1] >= 0xB8) &&
        (bytes[offset + 1] & 0xC0) == 0x80 && (bytes[offset + 2] & 0xC0) == 0x80) {
      offset += 3;
      if (written) result.offsets.push_back(index);
      ++index;
      continue;
    }
    const char32_t c = next_code_point(text, offset);
    flush(begin);
    unchanged_from = offset;
    if (c >= 0xFF00 && c < 0xFFF0) {
      // Each output character maps back to the one source character.
      const std::string& form = fullwidth_forms()[c - 0xFF00];
      for (std::size_t at = 0; at < form.size();) {
        const std::size_t piece = at;
        next_code_point(form, at);
        result.text.append(form, piece, at - piece);
        add_piece(piece == 0);
      }
      ++index;
      continue;
    }
    if (!normalizer.getDecomposition(static_cast<UChar32>(c), decomposition)) {
      result.text.append(text.substr(begin, offset - begin));
      add_piece(true);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString normalized = normalizer.normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
      if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
      for (int32_t i = 0; i < normalized.length();) {
        const UChar32 piece = normalized.char32At(i);
        result.text += to_utf8(static_cast<char32_t>(piece));
        add_piece(i == 0);
        i += U16_LENGTH(piece);
      }
      // A code point that vanished breaks the identity too.
      if (normalized.isEmpty() && !written) write_identity(index);
    }
    ++index;
  }
  flush(text.size());
  if (!written && !empty_when_identity) write_identity(index);
  if (written) result.offsets.push_back(index);
}

}  // namespace

NormalizedText normalize_with_offsets(std::string_view text, bool empty_when_identity) {
  NormalizedText result;
  if (is_ascii(text)) {
    result.text = std::string(text);
    return result;
  }
  result.text.reserve(text.size());
  append_normalized(text, result.text, result.offsets, empty_when_identity);
  return result;
}

Entity remap_entity(const Entity& finding, std::string_view source_text, const std::vector<std::int64_t>& offsets) {
  CodePointText source(source_text);
  Entity mapped = finding;
  remap_in_place(mapped, source, offsets);
  return mapped;
}

// ---------------------------------------------------------------------------------------------
// EntityDetector

Counts EntityDetector::counts(const std::vector<Entity>& findings) const {
  Counts result;
  for (const Entity& finding : findings) ++result[std::string(to_string(finding.entity_type))];
  return result;
}

Severity EntityDetector::highest_severity(const std::vector<Entity>& findings) const {
  Severity highest = Severity::INFORMATIONAL;
  for (const Entity& finding : findings) highest = std::max(highest, finding.severity);
  return highest;
}

// ---------------------------------------------------------------------------------------------
// DetectorEnsemble

DetectorEnsemble::DetectorEnsemble(std::shared_ptr<const RulePack> rule_pack,
                                   const std::optional<std::filesystem::path>& model_dir, double model_threshold)
    : DetectorEnsemble(std::move(rule_pack),
                       std::make_unique<OnnxPIIDetector>(model_dir.value_or(asset_path({"models", "pii_multilingual"})),
                                                         model_threshold)) {}

DetectorEnsemble::DetectorEnsemble(std::shared_ptr<const RulePack> rule_pack,
                                   std::unique_ptr<OnnxPIIDetector> model_detector)
    : rule_pack_(rule_pack ? std::move(rule_pack) : std::make_shared<const RulePack>(RulePack::load_default())),
      clinical_keep_(asset_path({"rules", "clinical_keep.json"})),
      english_lexicon_(EnglishLexicon::shipped()),
      model_detector_(std::move(model_detector)) {
  if (!model_detector_) throw std::invalid_argument("a model detector is required");
}

void DetectorEnsemble::count(std::string_view name, std::int64_t amount) {
  // Looked up without building a string: counters are bumped per surface.
  if (const auto found = counters_.find(name); found != counters_.end()) {
    found->second += amount;
  } else {
    counters_.emplace(std::string(name), amount);
  }
}

bool DetectorEnsemble::model_selected(const AllowedEntityTypes& allowed_entity_types) const {
  if (!allowed_entity_types) return true;
  return std::any_of(allowed_entity_types->begin(), allowed_entity_types->end(),
                     [](EntityType type) { return MODEL_ENTITY_TYPES.contains(type); });
}

std::optional<Entity> DetectorEnsemble::header_finding(std::string_view text, const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  auto memo = header_classes_.find(*header);
  if (memo == header_classes_.end()) {
    if (header_classes_.size() >= HEADER_MEMO_MAX_ITEMS) header_classes_.clear();
    std::optional<HeaderClass> known;
    if (const auto classified = classify_header(*header)) {
      known = HeaderClass{classified->first, classified->second, InternedString("header:" + *header)};
    }
    memo = header_classes_.emplace(*header, std::move(known)).first;
  }
  if (!memo->second) return std::nullopt;
  const std::string_view stripped = trim_whitespace_view(text);
  if (stripped.empty()) return std::nullopt;
  const auto leading_bytes = static_cast<std::size_t>(stripped.data() - text.data());
  const auto start = static_cast<std::int64_t>(code_point_count(text.substr(0, leading_bytes)));
  const auto length = static_cast<std::int64_t>(code_point_count(stripped));
  return Entity{memo->second->entity_type, start,    start + length,         std::string(stripped), HEADER_CONFIDENCE,
                memo->second->severity,    "header", memo->second->rule_id};
}

std::vector<Entity> DetectorEnsemble::run_rules(std::string_view normalized,
                                                const AllowedEntityTypes& allowed_entity_types) {
  RuleScanStats stats;
  // Normalised text is valid UTF-8: the normaliser decodes every character of it.
  std::vector<Entity> findings = rule_pack_->detect_valid_utf8(normalized, allowed_entity_types, &stats);
  if (stats.match_limit_hits > 0) count("rule_match_limit_hits", stats.match_limit_hits);
  return findings;
}

bool DetectorEnsemble::segment_needs_model(std::string_view segment, std::int64_t segment_start,
                                           const std::vector<Entity>& rule_findings) const {
  if (clinical_keep_.is_term(segment)) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;
  covered.reserve(rule_findings.size());
  for (const Entity& finding : rule_findings) {
    if (finding.end > finding.start) covered.emplace_back(finding.start, finding.end);
  }
  std::sort(covered.begin(), covered.end());
  std::size_t next = 0;
  std::int64_t reach = 0;  // end of the covered run that may hold the current position
  std::size_t offset = 0;
  for (std::int64_t position = segment_start; offset < segment.size(); ++position) {
    if (!is_letter(next_code_point(segment, offset))) continue;
    while (next < covered.size() && covered[next].first <= position) reach = std::max(reach, covered[next++].second);
    if (position >= reach) return true;
  }
  return false;
}

namespace {

// True when the piece [start, end) of the text holds a letter or digit; `start` and `end` are
// moved inwards past everything else at both ends.
bool trim_to_letters_or_digits(CodePointText& source, std::int64_t& start, std::int64_t& end) {
  const auto alnum_at = [&](std::int64_t point) {
    const std::string_view character = source.substr(point, point + 1);
    std::size_t offset = 0;
    return !character.empty() && u_isalnum(static_cast<UChar32>(next_code_point(character, offset)));
  };
  while (start < end && !alnum_at(start)) ++start;
  while (end > start && !alnum_at(end - 1)) --end;
  return start < end;
}

bool is_latin_letter(char32_t c) { return is_letter(c) && (c < 0x0250 || (c >= 0x1E00 && c <= 0x1EFF)); }

bool is_apostrophe_or_hyphen(char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'-'; }

char32_t code_point_of(CodePointText& source, std::int64_t point) {
  const std::string_view character = source.substr(point, point + 1);
  std::size_t offset = 0;
  return character.empty() ? 0 : next_code_point(character, offset);
}

enum class LetterCase { lower, upper, mixed };

LetterCase letter_case(std::string_view text) {
  bool lower = false;
  bool upper = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto c = static_cast<UChar32>(next_code_point(text, offset));
    lower = lower || u_islower(c);
    upper = upper || u_isupper(c);
  }
  return lower && !upper ? LetterCase::lower : upper && !lower ? LetterCase::upper : LetterCase::mixed;
}

// Particles inside surnames ("Van der Berg", "De La Cruz", "St. Clair"), compared case-folded.
constexpr std::string_view NAME_PARTICLES[] = {"van", "von", "der", "den", "de", "la", "le", "del", "della", "da",
                                               "di", "du", "st.", "st", "saint", "bin", "ibn", "al", "el", "ten", "ter"};
// Titles and roles written before a name that no word list holds as ordinary words ("DR NGUYEN").
constexpr std::string_view TITLES_BEFORE_NAMES[] = {"dr", "mr", "mrs", "ms", "mx", "miss", "prof", "rev", "fr",
                                                    "sr", "jr", "sir", "dame", "pt", "rn", "np", "pa", "md"};
// Ordinary words that end a place's name ("Roberson Falls", "Cedar Rapids"), taken after a name
// or place when written like it.
constexpr std::string_view PLACE_NAME_ENDINGS[] = {"falls", "springs", "heights", "hills", "hill", "valley", "beach",
                                                   "creek", "harbor", "harbour", "lake", "lakes", "bay", "ridge",
                                                   "grove", "rapids", "junction", "crossing", "village", "township",
                                                   "county", "park", "mills", "ferry", "bluffs", "landing", "vale"};
// Words the list writes with a capital that, after a given name, are the sentence going on.
constexpr std::string_view NOT_A_SURNAME_WORDS[] = {"will", "may", "can", "said", "note", "here", "did", "does", "was",
                                                    "has", "had", "would", "could", "should", "must", "shall", "say",
                                                    "says", "saw", "see", "seen", "also", "then", "now", "and", "the"};
// Proper nouns that follow names without being part of them ("Dr. Lee Monday").
constexpr std::string_view NOT_A_NAME_PART[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                                "sunday", "january", "february", "march", "april", "june", "july",
                                                "august", "september", "october", "november", "december"};

template <std::size_t N>
bool folded_in(const std::string& folded, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), folded) != std::end(words);
}

// Types the model gives the words of a name; it calls some given names places ("Nadia" as an
// address), and a place's name continues the same way.
bool is_name_like(const Entity& finding) {
  return finding.entity_type == EntityType::PERSON || finding.entity_type == EntityType::PROVIDER ||
         finding.entity_type == EntityType::ADDRESS;
}

// Two name findings with only particles between them ("Hattie Van" der "Berg", "Aileen" O'
// "Callaghan") are one name: the particles would otherwise stay in the output.
void join_names_across_particles(CodePointText& source, std::vector<Entity>& findings) {
  for (std::size_t i = 0; i + 1 < findings.size();) {
    Entity& left = findings[i];
    const Entity& right = findings[i + 1];
    bool joinable = is_name_like(left) && is_name_like(right) && left.end < right.start;
    // Only spaces between: both are replaced already, and each keeps its own type.
    bool particle = false;
    for (std::int64_t at = left.end; joinable && at < right.start;) {
      if (code_point_of(source, at) == U' ') {
        ++at;
        continue;
      }
      std::int64_t next = at;
      while (next < right.start && is_latin_letter(code_point_of(source, next))) ++next;
      const std::string folded = EnglishLexicon::folded(source.substr(at, next));
      const char32_t after = next < right.start ? code_point_of(source, next) : U' ';
      if (next - at <= 2 && next == right.start - 1 && (after == U'\'' || after == U'\u2019')) {
        at = right.start;  // "O'" glued to the surname
        particle = true;
      } else if (next > at && folded_in(folded, NAME_PARTICLES) && (after == U' ' || after == U'.')) {
        at = after == U'.' ? next + 1 : next;
        particle = true;
      } else {
        joinable = false;
      }
    }
    if (!joinable || !particle) {
      ++i;
      continue;
    }
    left.end = right.end;
    left.text = std::string(source.substr(left.start, left.end));
    findings.erase(findings.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

// The model cuts Latin names short: inside a word ("Wilhelmina O" of "O'Callaghan") or before the
// surname ("Nadia" of "Nadia Gaelic"). A person's or provider's finding is completed to the ends
// of its words, then over up to two following words (particles allowed between) that no English
// word list holds as an ordinary word, written in the name's own case, up to the next finding.
// A clinical word where a name would go on: an abbreviation no name list holds ("HTN"; "DOE" is a
// surname too), or what a value follows, with the value after it ("Na 129").
bool clinical_word_after_name(CodePointText& source, const ClinicalKeep& keep, const EnglishLexicon& lexicon,
                              std::string_view word, std::int64_t word_end, std::int64_t ceiling) {
  if (keep.is_term(word) && !lexicon.is_proper(word)) return true;
  if (!keep.is_value_term(word)) return false;
  std::int64_t at = word_end;
  while (at < ceiling && code_point_of(source, at) == U' ') ++at;
  return at < ceiling && u_isdigit(static_cast<UChar32>(code_point_of(source, at)));
}

void complete_latin_names(CodePointText& source, const EnglishLexicon& lexicon, const ClinicalKeep& keep,
                          std::vector<Entity>& findings) {
  const std::int64_t length = source.length();
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Entity& finding = findings[i];
    if (!is_name_like(finding)) continue;
    const std::int64_t floor = i > 0 ? findings[i - 1].end : 0;
    const std::int64_t ceiling = i + 1 < findings.size() ? findings[i + 1].start : length;
    std::int64_t start = finding.start;
    std::int64_t end = finding.end;
    if (end <= start || !is_latin_letter(code_point_of(source, end - 1)) ||
        !is_latin_letter(code_point_of(source, start))) {
      continue;
    }
    while (start > floor && is_latin_letter(code_point_of(source, start - 1))) --start;
    // "O'" or "D'" before a surname found without it.
    if (start - 2 >= floor && is_apostrophe_or_hyphen(code_point_of(source, start - 1)) &&
        code_point_of(source, start - 1) != U'-' && is_latin_letter(code_point_of(source, start - 2)) &&
        (start - 3 < floor || !is_latin_letter(code_point_of(source, start - 3)))) {
      start -= 2;
    }
    const auto word_end = [&](std::int64_t from) {
      std::int64_t at = from;
      while (at < ceiling) {
        const char32_t c = code_point_of(source, at);
        if (is_latin_letter(c)) {
          ++at;
        } else if (is_apostrophe_or_hyphen(c) && at + 1 < ceiling && at > 0 &&
                   is_latin_letter(code_point_of(source, at - 1)) && is_latin_letter(code_point_of(source, at + 1))) {
          ++at;
        } else {
          break;
        }
      }
      return at;
    };
    end = word_end(end);
    const LetterCase name_case = letter_case(source.substr(start, end));
    // Backwards over up to two words before the finding ("Deshawn" of "Deshawn Nguyen", "trudy" of
    // "pt trudy longfellow"), particles allowed between ("Maria De La" of "Maria De La Cruz"); a
    // particle just before the finding joins it even with nothing before it ("DR. DE LA CRUZ").
    for (int added = 0; added < 2;) {
      std::int64_t word_end_at = start - 1;
      if (word_end_at - 1 < floor || code_point_of(source, word_end_at) != U' ') break;
      std::int64_t word_start = word_end_at;
      while (word_start > floor && (is_latin_letter(code_point_of(source, word_start - 1)) ||
                                    (is_apostrophe_or_hyphen(code_point_of(source, word_start - 1)) &&
                                     word_start - 2 >= floor && is_latin_letter(code_point_of(source, word_start - 2))))) {
        --word_start;
      }
      if (word_start == word_end_at || !is_latin_letter(code_point_of(source, word_start))) break;
      // The word must start the text or follow a space or an opening sign, not be the tail of something else.
      if (word_start > floor) {
        const char32_t before = code_point_of(source, word_start - 1);
        if (before != U' ' && before != U'\n' && before != U'\t' && before != U'(' && before != U'"' &&
            before != U'\u201C') {
          break;
        }
      }
      const std::string_view word = source.substr(word_start, word_end_at);
      const std::string folded = EnglishLexicon::folded(word);
      if (folded_in(folded, NAME_PARTICLES) && folded.find('.') == std::string::npos) {
        start = word_start;
        continue;
      }
      const LetterCase word_case = letter_case(word);
      const bool capitalised =
          word_case == LetterCase::mixed && u_isupper(static_cast<UChar32>(code_point_of(source, word_start)));
      const bool same_case = word_case == name_case && name_case != LetterCase::mixed;
      if (word_end_at - word_start < 2 || lexicon.is_common(word) || folded_in(folded, NOT_A_NAME_PART) ||
          folded_in(folded, TITLES_BEFORE_NAMES) || !(capitalised || same_case)) {
        break;
      }
      start = word_start;
      ++added;
    }
    for (int added = 0; added < 2;) {
      std::int64_t at = end;
      if (at + 1 >= ceiling || code_point_of(source, at) != U' ') break;
      ++at;
      std::int64_t word_start = at;
      std::int64_t next = word_end(at);
      // Particles, each followed by one space, before the word that decides.
      while (next > word_start) {
        std::string folded = EnglishLexicon::folded(source.substr(word_start, next));
        std::int64_t after = next;
        if (after < ceiling && code_point_of(source, after) == U'.' && folded == "st") {
          folded = "st.";
          ++after;
        }
        if (!folded_in(folded, NAME_PARTICLES) || after + 1 >= ceiling || code_point_of(source, after) != U' ') break;
        word_start = after + 1;
        next = word_end(word_start);
      }
      if (next - word_start < 2) break;
      const std::string_view word = source.substr(word_start, next);
      const std::string folded = EnglishLexicon::folded(word);
      const LetterCase word_case = letter_case(word);
      const bool capitalised = word_case == LetterCase::mixed && u_isupper(static_cast<UChar32>(code_point_of(source, word_start)));
      const bool same_case = word_case == name_case && name_case != LetterCase::mixed;
      // After particles the word is a surname even when it is also an ordinary word ("Van der Berg").
      const bool after_particle = word_start > at;
      // An ordinary word that is also a surname ("Smith", "DOE", "brown") continues a name written
      // in its case; modal verbs and the like that are also names do not ("John will call").
      const bool surname_word = lexicon.is_proper(word) && next - word_start >= 3 && !folded_in(folded, NOT_A_SURNAME_WORDS);
      if ((lexicon.is_common(word) && !after_particle && !folded_in(folded, PLACE_NAME_ENDINGS) && !surname_word) ||
          folded_in(folded, NOT_A_NAME_PART) || clinical_word_after_name(source, keep, lexicon, word, next, ceiling) ||
          !(capitalised || same_case)) {
        break;
      }
      end = next;
      ++added;
    }
    if (start == finding.start && end == finding.end) continue;
    finding.start = start;
    finding.end = end;
    finding.text = std::string(source.substr(start, end));
  }
}

// "3个月", "2个多月": a count of months, which no date is (the model reads "乏力3个月" as one).
// What a date needs to be one: three digits or more, digits with a date's separator between them
// ("3/4"), or a month's or a day-of-month's word ("June 9", "5月", "12号"). The model also calls
// short numbers and grades dates ("2+" of proteinuria, "17", "3j"), which name no day.
bool could_be_a_date(std::string_view text) {
  int digits = 0;
  bool separated = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      if (i + 2 < text.size() && (text[i + 1] == '/' || text[i + 1] == '.' || text[i + 1] == '-') && text[i + 2] >= '0' &&
          text[i + 2] <= '9') {
        separated = true;
      }
    }
  }
  if (digits >= 3 || separated) return true;
  for (const std::string_view word : {"年", "月", "日", "号"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  const std::string folded = case_fold(text);
  constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  return std::any_of(std::begin(MONTHS), std::end(MONTHS),
                     [&](std::string_view month) { return folded.find(month) != std::string::npos; });
}

// The span with the words on either side of it: the model may take "17TH" of "NOV 17TH" or the
// "3" of "3.7" alone, and the date is in its neighbours.
std::string with_neighbour_words(CodePointText& source, std::int64_t start, std::int64_t end) {
  const std::int64_t length = source.length();
  start = std::clamp<std::int64_t>(start, 0, length);
  end = std::clamp<std::int64_t>(end, start, length);
  const auto space = [&](std::int64_t at) { return is_unicode_whitespace(code_point_of(source, at)); };
  std::int64_t from = start;
  while (from > 0 && space(from - 1)) --from;
  while (from > 0 && !space(from - 1)) --from;
  std::int64_t to = end;
  while (to < length && space(to)) ++to;
  while (to < length && !space(to)) ++to;
  return std::string(source.substr(from, to));
}

bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

// "乏力2月", "咳嗽3月余": months counted after a symptom, as Chinese notes write how long it lasted.
// The same "2月" after 于, 在, 至, a year or a time word, or before a day, is a month of a date.
bool is_chinese_symptom_duration(CodePointText& source, std::int64_t start, std::int64_t end) {
  const std::int64_t length = source.length();
  if (start < 0 || end > length || end <= start) return false;
  // The phrase the finding lies in: its digits and the 月 after them (the model may take either alone).
  const auto digit = [&](std::int64_t at) { return code_point_of(source, at) >= U'0' && code_point_of(source, at) <= U'9'; };
  while (start > 0 && digit(start - 1)) --start;
  while (end < length && digit(end)) ++end;
  if (end < length && code_point_of(source, end - 1) != U'月' && code_point_of(source, end) == U'月') ++end;
  if (end - start >= 3 && code_point_of(source, end - 1) == U'余' && code_point_of(source, end - 2) == U'月') --end;
  if (start <= 0 || end - start < 2 || end - start > 3 || code_point_of(source, end - 1) != U'月') return false;
  for (std::int64_t at = start; at < end - 1; ++at) {
    if (!digit(at)) return false;
  }
  constexpr std::u32string_view DATE_LEAD = U"于在至从到自年今去明前本上下每当截止约";
  const char32_t before = code_point_of(source, start - 1);
  if (!is_han(before) || DATE_LEAD.find(before) != std::u32string_view::npos) return false;
  if (end < length) {
    const char32_t after = code_point_of(source, end);
    constexpr std::u32string_view DATE_TAIL = U"0123456789日号初中底份末";
    if (DATE_TAIL.find(after) != std::u32string_view::npos) return false;
  }
  return true;
}

// The finding lies inside a count of months written with a numeral of either kind and 个
// ("一个月", "两个多月", "3个月余"): the model reads such a count as a date, or its characters as three.
bool inside_chinese_month_count(CodePointText& source, std::int64_t start, std::int64_t end) {
  constexpr std::u32string_view NUMERALS = U"0123456789一二三四五六七八九十两半几数";
  const std::int64_t length = source.length();
  start = std::max<std::int64_t>(start, 0);
  end = std::min(end, length);
  while (start < end && is_unicode_whitespace(code_point_of(source, start))) ++start;
  while (end > start && is_unicode_whitespace(code_point_of(source, end - 1))) --end;
  std::int64_t from = start;
  while (from > 0 && (NUMERALS.find(code_point_of(source, from - 1)) != std::u32string_view::npos ||
                      code_point_of(source, from - 1) == U'个' || code_point_of(source, from - 1) == U'多')) {
    --from;
  }
  std::int64_t at = from;
  const std::int64_t numerals = [&] {
    std::int64_t count = 0;
    while (at < length && NUMERALS.find(code_point_of(source, at)) != std::u32string_view::npos) ++at, ++count;
    return count;
  }();
  if (numerals == 0 || numerals > 3 || at >= length || code_point_of(source, at) != U'个') return false;
  ++at;
  if (at < length && code_point_of(source, at) == U'多') ++at;
  if (at >= length || code_point_of(source, at) != U'月') return false;
  ++at;
  if (at < length && code_point_of(source, at) == U'余') ++at;
  return from <= start && end <= at;
}

// What may follow a Chinese name directly: a title, a contact field or a verb of speech.
constexpr std::u32string_view CN_AFTER_NAME_WORDS[] = {U"电话", U"手机", U"医生", U"医师", U"大夫", U"主任", U"护士",
                                                       U"院长", U"专家", U"教授", U"老师", U"先生", U"女士", U"同志",
                                                       U"告诉", U"介绍", U"表示", U"签字", U"陪同"};
// Characters that end a phrase rather than a given name ("张三说", "李四的").
constexpr std::u32string_view CN_NOT_GIVEN_NAME_END = U"说的在于和与等是了也都就已来去将被把对向从及或";

// A title or field word starts at `at` and ends by `ceiling` (主任 before a name is the end of a title).
bool cn_after_name_word_at(CodePointText& source, std::int64_t at, std::int64_t ceiling) {
  for (const std::u32string_view word : CN_AFTER_NAME_WORDS) {
    bool match = at + static_cast<std::int64_t>(word.size()) <= ceiling;
    for (std::size_t k = 0; match && k < word.size(); ++k) match = code_point_of(source, at + static_cast<std::int64_t>(k)) == word[k];
    if (match) return true;
  }
  return false;
}

// A title or field word starts at `at`, or nothing Chinese does.
bool cn_name_boundary_at(CodePointText& source, std::int64_t at, std::int64_t ceiling) {
  return at >= ceiling || !is_han(code_point_of(source, at)) || cn_after_name_word_at(source, at, ceiling);
}

std::string utf8_of(char32_t a, char32_t b) { return to_utf8(std::u32string{a, b}); }



// The model cuts Chinese names short too: "郝广" of "郝广为", "卢永" of "记者卢永明）", "潘" of
// "潘继业大夫", and leaves a two-character surname's first or both characters ("端" 木 "大伟", 上官
// "建武"). A person's or provider's finding of Chinese characters is completed to a surname and a
// given name of two characters when a title, a field or the end of the Chinese text follows.
void complete_chinese_names(CodePointText& source, std::vector<Entity>& findings) {
  const std::int64_t length = source.length();
  const auto is_person = [](const Entity& finding) {
    return finding.entity_type == EntityType::PERSON || finding.entity_type == EntityType::PROVIDER;
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Entity& finding = findings[i];
    if (!is_person(finding) || finding.end <= finding.start) continue;
    bool all_han = true;
    for (std::int64_t at = finding.start; all_han && at < finding.end; ++at) all_han = is_han(code_point_of(source, at));
    if (!all_han || finding.end - finding.start > 3) continue;
    const std::int64_t floor = i > 0 ? findings[i - 1].end : 0;
    std::int64_t start = finding.start;
    std::int64_t end = finding.end;
    // 端 木 "大伟": a compound surname split around one character joins the next finding.
    if (end - start == 1 && i + 1 < findings.size() && is_person(findings[i + 1]) && findings[i + 1].start == end + 1 &&
        is_cn_compound_surname(utf8_of(code_point_of(source, start), code_point_of(source, end)))) {
      end = findings[i + 1].end;
      findings.erase(findings.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    // 淳 "于宁": the finding starts on a compound surname's second character.
    if (start - 1 >= floor && end - start >= 2 &&
        is_cn_compound_surname(utf8_of(code_point_of(source, start - 1), code_point_of(source, start)))) {
      start -= 1;
    } else if (start - 2 >= floor &&
        is_cn_compound_surname(utf8_of(code_point_of(source, start - 2), code_point_of(source, start - 1)))) {
      start -= 2;
    } else if (start - 1 >= floor && end - start <= 2 && COMMON_CN_SURNAMES.contains(code_point_of(source, start - 1)) &&
               !(end - start == 2 && COMMON_CN_SURNAMES.contains(code_point_of(source, start))) &&
               // a surname alone before its title ("值班周医生") has no second surname before it
               !(end - start == 1 && COMMON_CN_SURNAMES.contains(code_point_of(source, start)) &&
                 cn_after_name_word_at(source, end, i + 1 < findings.size() ? findings[i + 1].start : length)) &&
               !(start - 2 >= floor && cn_after_name_word_at(source, start - 2, start))) {
      // 萧 "惟忠", 于 "天民": a single surname just before a given name found alone (not the
      // last character of a title, as 任 of 主任, nor before a name that has its surname).
      start -= 1;
    }
    const std::int64_t ceiling = i + 1 < findings.size() ? findings[i + 1].start : length;
    const std::string head = std::string(source.substr(start, start + 2));
    const std::int64_t surname = is_cn_compound_surname(head) ? 2 : COMMON_CN_SURNAMES.contains(code_point_of(source, start)) ? 1 : 0;
    if (surname == 0) {
      // 小 "雅", 阿 "明": a given character found alone takes the 小 or 阿 it is called by.
      if (end - start == 1 && start == finding.start && start - 1 >= floor &&
          (code_point_of(source, start - 1) == U'小' || code_point_of(source, start - 1) == U'阿') &&
          !is_cn_familiar_word(utf8_of(code_point_of(source, start - 1), code_point_of(source, start)))) {
        finding.start = start - 1;
        finding.text = std::string(source.substr(finding.start, finding.end));
      }
      continue;
    }
    // A given name of two characters at most, each no word's end, ending where a title, a field or
    // the Chinese text ends.
    for (std::int64_t given = end - start - surname; given < 2;) {
      bool extended = false;
      for (std::int64_t more = 1; more <= 2 - given && !extended; ++more) {
        if (end + more > ceiling) break;
        bool ok = cn_name_boundary_at(source, end + more, ceiling) && !cn_name_boundary_at(source, end, ceiling);
        for (std::int64_t k = 0; ok && k < more; ++k) {
          const char32_t c = code_point_of(source, end + k);
          ok = is_han(c) && CN_NOT_GIVEN_NAME_END.find(c) == std::u32string_view::npos;
        }
        if (ok) {
          end += more;
          given += more;
          extended = true;
        }
      }
      if (!extended) break;
    }
    // "老" 张, "小" 邹: the familiar form is written with the surname alone, and the prefix is part
    // of how the person is named.
    if (end - start == surname && start - 1 >= floor &&
        (code_point_of(source, start - 1) == U'老' || code_point_of(source, start - 1) == U'小' ||
         code_point_of(source, start - 1) == U'阿') &&
        !is_cn_familiar_word(utf8_of(code_point_of(source, start - 1), code_point_of(source, start)))) {
      start -= 1;
    }
    if (start == finding.start && end == finding.end) continue;
    finding.start = start;
    finding.end = end;
    finding.text = std::string(source.substr(start, end));
  }
}

// A transliterated name written with middle dots ("阿卜杜热合曼·吐尔逊", "艾力·买买提"): the model finds
// a piece of it; a person's finding that touches a dot, or whose Chinese run meets one, takes the
// whole run of Chinese characters and dots it lies in, up to the neighbouring findings.
void complete_dotted_names(CodePointText& source, std::vector<Entity>& findings) {
  const std::int64_t length = source.length();
  constexpr char32_t DOT = U'\u00B7';
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Entity& finding = findings[i];
    if ((finding.entity_type != EntityType::PERSON && finding.entity_type != EntityType::PROVIDER) ||
        finding.end <= finding.start) {
      continue;
    }
    const std::int64_t floor = i > 0 ? findings[i - 1].end : 0;
    const std::int64_t ceiling = i + 1 < findings.size() ? findings[i + 1].start : length;
    const auto in_run = [&](std::int64_t at) { return is_han(code_point_of(source, at)) || code_point_of(source, at) == DOT; };
    std::int64_t start = finding.start;
    std::int64_t end = std::min(finding.end, length);
    while (start > floor && in_run(start - 1)) --start;
    while (end < ceiling && in_run(end)) ++end;
    bool dotted = false;
    for (std::int64_t at = start; at < end && !dotted; ++at) dotted = code_point_of(source, at) == DOT;
    // A dot between two Chinese runs of one to eight characters each, and no more than three runs.
    if (!dotted || end - start > 20 || code_point_of(source, start) == DOT || code_point_of(source, end - 1) == DOT) continue;
    int runs = 1;
    std::int64_t run = 0;
    bool shaped = true;
    for (std::int64_t at = start; at < end && shaped; ++at) {
      if (code_point_of(source, at) == DOT) {
        shaped = run >= 1 && run <= 8;
        ++runs;
        run = 0;
      } else {
        ++run;
      }
    }
    if (!shaped || run > 8 || runs > 3) continue;
    if (start == finding.start && end == finding.end) continue;
    finding.start = start;
    finding.end = end;
    finding.text = std::string(source.substr(start, end));
  }
}

// Names the model cut short, completed after the ranking; most surfaces hold no name at all.
void complete_names(CodePointText& source, const EnglishLexicon& lexicon, const ClinicalKeep& keep,
                    std::vector<Entity>& findings) {
  if (std::none_of(findings.begin(), findings.end(), is_name_like)) return;
  join_names_across_particles(source, findings);
  complete_latin_names(source, lexicon, keep, findings);
  complete_chinese_names(source, findings);
  complete_dotted_names(source, findings);
}

// A rule's finding that lost to findings of higher rank still names characters that none of them
// covers ("抗日红军大学" against a model span on "红军"); dropping it would leave "抗日" and "大学" in the
// output. The rule's span replaces model findings that lie wholly inside it, and otherwise the
// characters only it covers become findings of its type. Model findings that lose stay dropped:
// their edges are the model's guess, and a rule or a longer model span already holds the word.
// `kept` (indices into `candidates`, which may grow) becomes the final selection.
void reclaim_rule_spans(CodePointText& source, std::vector<Entity>& candidates, const std::vector<std::size_t>& order,
                        std::vector<std::size_t>& kept) {
  std::vector<bool> accepted(candidates.size(), false);
  for (const std::size_t index : kept) accepted[index] = true;
  // Accepted spans by start (they never overlap), each with its candidate's index.
  std::map<std::int64_t, std::pair<std::int64_t, std::size_t>> taken;
  for (const std::size_t index : kept) taken.emplace(candidates[index].start, std::pair{candidates[index].end, index});
  const auto overlapping = [&](std::int64_t start, std::int64_t end) {
    std::vector<std::map<std::int64_t, std::pair<std::int64_t, std::size_t>>::iterator> found;
    auto at = taken.upper_bound(start);
    if (at != taken.begin() && std::prev(at)->second.first > start) --at;
    for (; at != taken.end() && at->first < end; ++at) found.push_back(at);
    return found;
  };
  for (const std::size_t index : order) {
    if (accepted[index]) continue;
    const Entity& candidate = candidates[index];
    if (candidate.detector != "rule" && candidate.detector != "header") continue;
    const auto overlaps = overlapping(candidate.start, candidate.end);
    const bool holds_only_model_findings =
        !overlaps.empty() && std::all_of(overlaps.begin(), overlaps.end(), [&](const auto& at) {
          return candidates[at->second.second].detector == "onnx-pii" && candidate.start <= at->first &&
                 at->second.first <= candidate.end;
        });
    if (holds_only_model_findings) {
      for (const auto& at : overlaps) {
        accepted[at->second.second] = false;
        taken.erase(at);
      }
      accepted[index] = true;
      taken.emplace(candidate.start, std::pair{candidate.end, index});
      continue;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    std::int64_t from = candidate.start;
    for (const auto& at : overlaps) {
      if (at->first > from) gaps.emplace_back(from, at->first);
      from = std::max(from, at->second.first);
    }
    if (from < candidate.end) gaps.emplace_back(from, candidate.end);
    for (auto [start, end] : gaps) {
      if (!trim_to_letters_or_digits(source, start, end)) continue;
      Entity piece = clone(candidate);
      piece.start = start;
      piece.end = end;
      piece.text = std::string(source.substr(start, end));
      candidates.push_back(std::move(piece));
      accepted.push_back(true);
      taken.emplace(start, std::pair{end, candidates.size() - 1});
    }
  }
  kept.clear();
  for (const auto& [start, span] : taken) kept.push_back(span.second);
}

// Nouns an eponym names in operative and clinical text ("Allis clamp", "Metzenbaum scissors",
// "18-French Robinson catheter", "Trendelenburg position"); none reads as a verb after a name.
constexpr std::string_view EPONYM_NOUNS[] = {
    "clamp",      "clamps",     "scissors",  "catheter",  "catheters", "retractor", "retractors", "forceps",
    "electrocautery", "cautery", "cannula",  "dilator",   "dilators",  "rongeur",   "rongeurs",   "curette",
    "curettes",   "speculum",   "tenaculum", "trocar",    "elevator",  "osteotome", "dissector",  "stapler",
    "needle",     "sponge",     "suture",    "tube",      "drain",     "incision",  "procedure",  "maneuver",
    "manoeuvre",  "fascia",     "ligament",  "canal",     "syndrome",  "disease",   "classification",
    "criteria",   "reflex",     "triangle",  "pouch",     "operation", "position",  "fracture",   "repair",
    "apparatus",  "technique",  "stitch",    "knot",      "blade",
    // Signs, tests, scales and findings named after someone ("Chvostek sign", "Brunnstrom stage 3",
    // "Reed-Sternberg cells", "Henry approach", "Fitzpatrick type I").
    "sign",       "signs",      "test",      "tests",     "palsy",     "cells",     "cell",       "stage",
    "type",       "approach",   "pin",       "pins",      "scale",     "score",     "index",      "phenomenon",
    "lymphoma",   "sarcoma",    "tumor",     "tumour",    "ulcer",     "nodule",    "nodules",    "contracture",
    "deformity",  "grade",      "cyst",      "hernia",    "shunt",     "dressing",  "bandage",    "splint",
    "stent",      "graft",      "valve",     "line",      "port",      "mask",      "boot",       "collar",
    "needle",     "biplane",    "method",    "rule",      "node",      "nodes",     "space",      "pouch",
    "dystrophy",  "respiration", "entry",    "bundle",    "mattress",  "frame",     "formula",    "rules"};

// A model "person" or "place" that is an eponym: a capitalised word directly before a noun of the
// list above, after nothing but ordinary words ("an Allis clamp", "using Bovie electrocautery",
// "18-French Robinson catheter"), with no title before it (not "Dr. Allis clamped").
bool is_eponym_before_noun(CodePointText& source, const EnglishLexicon& lexicon, const Entity& candidate);

bool is_eponymous_device(CodePointText& source, const EnglishLexicon& lexicon, const Entity& candidate) {
  if (candidate.detector != "onnx-pii" ||
      (candidate.entity_type != EntityType::PERSON && candidate.entity_type != EntityType::PROVIDER &&
       candidate.entity_type != EntityType::ADDRESS)) {
    return false;
  }
  return is_eponym_before_noun(source, lexicon, candidate);
}

// The candidate's last word is capitalised and the noun of an instrument, structure, sign or
// scale follows it (or ends the span), with no title before it.
bool is_eponym_before_noun(CodePointText& source, const EnglishLexicon& lexicon, const Entity& candidate) {
  std::int64_t start = candidate.start;
  std::int64_t end = candidate.end;
  const std::int64_t length = source.length();
  while (start < end && code_point_of(source, start) == U' ') ++start;
  while (end > start && code_point_of(source, end - 1) == U' ') --end;
  if (end <= start || end > length) return false;
  // To whole words: the model's span may start or end inside one ("ry'" of "Berry's").
  while (start > 0 && is_latin_letter(code_point_of(source, start - 1))) --start;
  while (end < length && (is_latin_letter(code_point_of(source, end)) || code_point_of(source, end) == U'\'' ||
                          code_point_of(source, end) == U'\u2019')) {
    ++end;
  }
  // "Berry's" found with its possessive: the noun follows it.
  std::int64_t noun_search = end;
  if (end - start > 2 && code_point_of(source, end - 1) == U's' &&
      (code_point_of(source, end - 2) == U'\'' || code_point_of(source, end - 2) == U'\u2019')) {
    end -= 2;
  }
  // The noun may be inside the span ("Bovie electrocautery"): then the word before it decides.
  bool noun_inside = false;
  {
    std::int64_t last = end;
    while (last > start && is_latin_letter(code_point_of(source, last - 1))) --last;
    const std::string tail = EnglishLexicon::folded(source.substr(last, end));
    if (last > start + 1 && code_point_of(source, last - 1) == U' ' &&
        std::find(std::begin(EPONYM_NOUNS), std::end(EPONYM_NOUNS), tail) != std::end(EPONYM_NOUNS)) {
      end = last - 1;
      noun_inside = true;
    }
  }
  // The last word is the eponym; the words before it, if any, are ordinary ones.
  std::int64_t word_start = end;
  while (word_start > start && (is_latin_letter(code_point_of(source, word_start - 1)) ||
                                code_point_of(source, word_start - 1) == U'-')) {
    --word_start;
  }
  if (word_start == end || !u_isupper(static_cast<UChar32>(code_point_of(source, word_start)))) return false;
  for (std::int64_t at = start; at < word_start;) {
    const char32_t c = code_point_of(source, at);
    if (c == U' ' || c == U'-') {
      ++at;
      continue;
    }
    std::int64_t next = at;
    while (next < word_start && is_latin_letter(code_point_of(source, next))) ++next;
    if (next == at || !lexicon.is_common(source.substr(at, next))) return false;
    at = next;
  }
  if (!noun_inside) {
    std::int64_t at = noun_search;
    // "Cooper's ligament", "Scarpa's fascia".
    if (at + 1 < length && (code_point_of(source, at) == U'\'' || code_point_of(source, at) == U'\u2019') &&
        code_point_of(source, at + 1) == U's') {
      at += 2;
    }
    if (at >= length || code_point_of(source, at) != U' ') return false;
    ++at;
    std::int64_t noun_end = at;
    while (noun_end < length && is_latin_letter(code_point_of(source, noun_end))) ++noun_end;
    const std::string noun = EnglishLexicon::folded(source.substr(at, noun_end));
    if (std::find(std::begin(EPONYM_NOUNS), std::end(EPONYM_NOUNS), noun) == std::end(EPONYM_NOUNS)) return false;
  }
  // A title just before: a person after all.
  std::int64_t before = start;
  while (before > 0 && (code_point_of(source, before - 1) == U' ' || code_point_of(source, before - 1) == U'.')) --before;
  std::int64_t title_start = before;
  while (title_start > 0 && is_latin_letter(code_point_of(source, title_start - 1))) --title_start;
  const std::string title = EnglishLexicon::folded(source.substr(title_start, before));
  return !folded_in(title, TITLES_BEFORE_NAMES) && title != "doctor" && title != "nurse" && title != "patient";
}

bool is_name_or_place(EntityType type) {
  return type == EntityType::PERSON || type == EntityType::PROVIDER || type == EntityType::ADDRESS ||
         type == EntityType::ORGANIZATION || type == EntityType::FACILITY;
}

// What the model calls an e-mail address without an at sign in it: a form's blank line
// ("the left ________.") or ordinary words around one.
bool is_blank_or_words(std::string_view text) {
  if (text.find('@') != std::string_view::npos || text.find("\uFF20") != std::string_view::npos) return false;
  std::string words;
  for (const char c : text) {
    if (c == '_' || c == '.' || c == ',' || c == ';' || c == ':') {
      if (!words.empty() && words.back() != ' ') words.push_back(' ');
    } else {
      words.push_back(c);
    }
  }
  const std::string_view trimmed = trim_whitespace_view(words);
  if (trimmed.empty() || is_ordinary_lowercase_phrase(trimmed)) return true;
  // A blank line among other words, unless the words spell an address out ("j smith at mail dot com").
  if (text.find("___") == std::string_view::npos) return false;
  const std::string folded = " " + case_fold(words) + " ";
  return folded.find(" at ") == std::string::npos && folded.find(" dot ") == std::string::npos;
}

// The finding's text with a word it ends inside completed ("4 o" of "4 o'clock").
std::string whole_words(CodePointText& source, const Entity& finding) {
  const std::int64_t length = source.length();
  std::int64_t end = std::min(finding.end, length);
  while (end < length && end > finding.start &&
         (is_letter(code_point_of(source, end)) || code_point_of(source, end) == U'\'' ||
          code_point_of(source, end) == U'\u2019') &&
         code_point_of(source, end - 1) != U' ') {
    ++end;
  }
  // A count ends the span: the word after it says what it counts ("least 3" of "least 3 months").
  if (end > finding.start && end + 1 < length && u_isdigit(static_cast<UChar32>(code_point_of(source, end - 1))) &&
      code_point_of(source, end) == U' ' && is_letter(code_point_of(source, end + 1))) {
    ++end;
    while (end < length && (is_letter(code_point_of(source, end)) || code_point_of(source, end) == U'\'' ||
                            code_point_of(source, end) == U'\u2019')) {
      ++end;
    }
  }
  return std::string(trim_whitespace_view(source.substr(finding.start, end)));
}

// The model's names and places made only of ordinary lower-case words ("harvest the fascia",
// "in good position", "adding that doctors had"): in running text such words name no one, and
// broken or short lines (OCR) draw them most. One that touches another name or place is kept,
// as part of it ("roberson falls"); so are single letters, which may be initials.
// Ordinary lower-case words with clinical terms among them ("CHF student", "with SOB student"):
// each word is one or the other, and one at least is an ordinary word.
bool is_ordinary_phrase_with_clinical_terms(std::string_view text, const ClinicalKeep& keep) {
  bool ordinary = false;
  int terms = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find_first_of(" ,;/", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (is_ordinary_lowercase_phrase(word)) {
      ordinary = true;
    } else if (keep.is_term(word)) {
      ++terms;
    } else {
      return false;
    }
  }
  // Clinical terms listed side by side ("Vashe, Santyl") name no one either.
  return ordinary || terms >= 2;
}

// Peoples and trademarks among ordinary words ("Caucasian male", "African-American", "Zyrtec"):
// proper nouns that name no one. Months and days stay out: they are given names too ("June").
bool is_peoples_or_trademark_phrase(std::string_view text) {
  constexpr std::string_view CALENDAR_OR_GIVEN[] = {
      "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
      "november", "december", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "christian"};
  const EnglishLexicon& lexicon = EnglishLexicon::shipped();
  bool named = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find_first_of(" -", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const std::string folded = EnglishLexicon::folded(word);
    if (lexicon.is_not_a_name(word) &&
        std::find(std::begin(CALENDAR_OR_GIVEN), std::end(CALENDAR_OR_GIVEN), std::string_view(folded)) ==
            std::end(CALENDAR_OR_GIVEN)) {
      named = true;
    } else if (letter_case(word) != LetterCase::lower || !lexicon.is_common(word)) {
      // Beside such a word, a lower-case ordinary word is one even when a place shares it ("male").
      return false;
    }
  }
  return named;
}

// A generic drug's name by its stem ("risankizumab", "apixaban", "empagliflozin"): no one's name
// ends so, and lists of drugs never keep up with new ones.
bool is_drug_shaped_word(std::string_view text) {
  constexpr std::string_view STEMS[] = {
      "mab", "tinib", "ciclib", "parib", "lisib", "rafenib", "pril", "sartan", "olol", "statin", "azole", "cillin",
      "mycin", "floxacin", "prazole", "tidine", "dipine", "parin", "xaban", "gatran", "gliptin", "gliflozin", "glutide",
      "navir", "previr", "buvir", "lukast", "tropium", "dronate", "cycline", "penem", "setron", "triptan", "afil",
      "pramine", "azepam", "zolam", "apine", "oxetine", "faxine", "platin", "rubicin", "taxel", "trexate", "fungin",
      "conazole", "semide", "thiazide", "terol", "sonide", "olone", "asone", "cept", "kinra", "ferase"};
  if (text.size() < 7) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  const std::string folded = case_fold(text);
  return std::any_of(std::begin(STEMS), std::end(STEMS), [&](std::string_view stem) {
    return folded.size() > stem.size() + 3 && folded.compare(folded.size() - stem.size(), stem.size(), stem) == 0;
  });
}

// A drug by its dose after it ("Skyrizi 600 mg", "Metolar XR 25 mg", "Ecosprin 75"): a name or a
// place is never followed by a dose and its unit. One or two words, the second a release form.
bool is_followed_by_dose(CodePointText& source, const Entity& candidate) {
  const std::string_view stripped = trim_whitespace_view(candidate.text);
  const std::size_t space = stripped.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view form = stripped.substr(space + 1);
    constexpr std::string_view FORMS[] = {"XR", "ER", "SR", "CR", "XL", "LA", "DR", "ODT", "HCT", "Forte", "Plus"};
    if (form.find(' ') != std::string_view::npos ||
        std::find(std::begin(FORMS), std::end(FORMS), form) == std::end(FORMS)) {
      return false;
    }
  }
  const std::int64_t length = source.length();
  std::int64_t at = std::min(candidate.end, length);
  while (at < length && code_point_of(source, at) == U' ') ++at;
  const std::int64_t digits = at;
  while (at < length && ((code_point_of(source, at) >= U'0' && code_point_of(source, at) <= U'9') ||
                         code_point_of(source, at) == U'.' || code_point_of(source, at) == U'/')) {
    ++at;
  }
  if (at == digits || at == candidate.end) return false;
  while (at < length && code_point_of(source, at) == U' ') ++at;
  std::int64_t unit_end = at;
  while (unit_end < length && is_latin_letter(code_point_of(source, unit_end))) ++unit_end;
  const std::string unit = case_fold(source.substr(at, unit_end));
  constexpr std::string_view UNITS[] = {"mg", "mcg", "ug", "g", "ml", "units", "unit", "u", "iu", "meq", "mmol",
                                        "tab", "tabs", "tablet", "tablets", "cap", "caps", "puff", "puffs", "mg/kg"};
  return std::find(std::begin(UNITS), std::end(UNITS), std::string_view(unit)) != std::end(UNITS);
}

std::vector<bool> ordinary_word_model_findings(CodePointText& source, const std::vector<Entity>& candidates,
                                               const ClinicalKeep& keep) {
  std::vector<bool> ordinary;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Entity& candidate = candidates[i];
    if (candidate.detector != "onnx-pii" || !is_name_or_place(candidate.entity_type)) continue;
    const std::string_view stripped = trim_whitespace_view(candidate.text);
    if (code_point_count(stripped) < 2) continue;
    // A place may also be one capitalised ordinary word where a form's value stands ("FLUIDS:
    // Crystalloid.", "BLOOD LOSS: Minimal."); a name or organisation so written is left alone.
    const bool capitalised_place = candidate.entity_type == EntityType::ADDRESS && is_ordinary_capitalised_word(stripped);
    if (!capitalised_place && !is_ordinary_lowercase_phrase(stripped) && !is_measure_phrase(whole_words(source, candidate)) &&
        !is_ordinary_phrase_with_clinical_terms(stripped, keep) && !is_peoples_or_trademark_phrase(stripped) &&
        !is_drug_shaped_word(stripped) && !is_followed_by_dose(source, candidate)) {
      continue;
    }
    if (ordinary.empty()) ordinary.assign(candidates.size(), false);
    ordinary[i] = true;
  }
  if (ordinary.empty()) return ordinary;
  // Spans of the other names and places, by start, to find a neighbour one space away.
  std::vector<std::pair<std::int64_t, std::int64_t>> others;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!ordinary[i] && is_name_or_place(candidates[i].entity_type)) others.emplace_back(candidates[i].start, candidates[i].end);
  }
  std::sort(others.begin(), others.end());
  // The furthest end among the spans up to each one, for neighbours before a finding.
  std::vector<std::int64_t> reach(others.size());
  for (std::size_t k = 0; k < others.size(); ++k) reach[k] = std::max(others[k].second, k > 0 ? reach[k - 1] : INT64_MIN);
  const std::int64_t length = source.length();
  const auto gap_is_a_space = [&](std::int64_t from, std::int64_t to) {
    if (to < from || to - from > 1) return false;
    return to == from || code_point_of(source, from) == U' ' || code_point_of(source, from) == U'-';
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!ordinary[i]) continue;
    const std::int64_t start = candidates[i].start;
    const std::int64_t end = std::min(candidates[i].end, length);
    // A neighbour ends at most one sign before the start or starts at most one sign after the end.
    const auto first_after = std::lower_bound(others.begin(), others.end(), std::pair{start - 1, std::int64_t{0}});
    bool touches = false;
    for (auto at = first_after; at != others.end() && at->first <= end + 1 && !touches; ++at) {
      touches = gap_is_a_space(end, at->first) || (at->first < end && at->second > start);
    }
    if (!touches && first_after != others.begin()) {
      const std::int64_t furthest = reach[static_cast<std::size_t>(first_after - others.begin()) - 1];
      touches = furthest >= start || (furthest == start - 1 && gap_is_a_space(furthest, start));
    }
    if (touches) ordinary[i] = false;
  }
  return ordinary;
}

// The model runs a name or an organisation on into the clinical abbreviations after it ("TH NYHA
// II", "JH Na 129", "john doe HTN"): those, and a value after one, are cut off its end.
void trim_clinical_edges(CodePointText& source, const ClinicalKeep& keep, const EnglishLexicon& lexicon,
                         std::vector<Entity>& candidates) {
  const auto is_number = [](std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  };
  for (Entity& candidate : candidates) {
    if (candidate.detector != "onnx-pii" || !is_name_or_place(candidate.entity_type) ||
        candidate.text.find(' ') == std::string::npos) {
      continue;
    }
    // An address's numbers are its own (a unit, a bed): only words are cut off an address.
    const bool address = candidate.entity_type == EntityType::ADDRESS;
    // Words as code-point spans.
    std::vector<std::pair<std::int64_t, std::int64_t>> words;
    for (std::int64_t at = candidate.start; at < candidate.end;) {
      while (at < candidate.end && code_point_of(source, at) == U' ') ++at;
      std::int64_t end = at;
      while (end < candidate.end && code_point_of(source, end) != U' ') ++end;
      if (end > at) words.emplace_back(at, end);
      at = end;
    }
    const auto word_text = [&](std::size_t i) { return source.substr(words[i].first, words[i].second); };
    // Abbreviations only ("NYHA", "II", "Na"): a clinical word a name may end in ("general" of
    // "nevadans general") stays, and so does the start, where hospital initials are also
    // abbreviations ("GH").
    const auto abbreviation = [&](std::string_view word) {
      if (!keep.is_term(word) || word.size() > 6 || lexicon.is_proper(word)) return false;
      if (word.size() <= 2) return true;
      return std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
    };
    std::size_t last = words.size();
    while (last > 1) {
      const bool value_after_term = !address && is_number(word_text(last - 1)) && last > 2 &&
                                    (abbreviation(word_text(last - 2)) || keep.is_value_term(word_text(last - 2)));
      if (value_after_term) {
        last -= 2;  // the value and what it measures
        continue;
      }
      if (!abbreviation(word_text(last - 1))) break;
      --last;
    }
    if (last == words.size()) continue;
    candidate.end = words[last - 1].second;
    candidate.text = std::string(source.substr(candidate.start, candidate.end));
  }
}


// ---- Chinese clinical words the model takes for names and places ---------------------------------

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// True when the code points at `at` spell `word`.
bool spells_at(CodePointText& source, std::int64_t at, std::u32string_view word) {
  if (at < 0 || at + static_cast<std::int64_t>(word.size()) > source.length()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (code_point_of(source, at + static_cast<std::int64_t>(k)) != word[k]) return false;
  }
  return true;
}

// Units of a dose or a laboratory value, and the arrows a result is flagged with. Latin units end
// before another Latin letter ("g" of "15g", not of "15go").
constexpr std::u32string_view CN_MEASURE_UNITS[] = {
    U"mmol", U"μmol", U"umol", U"nmol", U"pmol", U"mmHg", U"mIU", U"μIU", U"IU", U"iu", U"μg", U"ug", U"mcg", U"mg",
    U"ng", U"pg", U"kg", U"g", U"ml", U"mL", U"L", U"U", U"cm", U"mm", U"%", U"‰", U"×", U"↑", U"↓", U"克", U"毫克",
    U"毫升", U"微克", U"片", U"粒", U"袋", U"支", U"丸", U"贴", U"枚", U"滴", U"单位", U"剂"};

// A number starts at `at` (digits with one decimal part, a range "3.5-5.3" or "2~3" allowed) and,
// after at most one space or tab, a dose's or a laboratory value's unit follows it: "丹参15g",
// "钾 5.8 ↑", "12.3 nmol/L", "3粒". Dates never carry such units.
bool chinese_measure_at(CodePointText& source, std::int64_t at) {
  const std::int64_t length = source.length();
  const auto number = [&](std::int64_t& from) {
    const std::int64_t begin = from;
    while (from < length && is_ascii_digit(code_point_of(source, from))) ++from;
    if (from == begin || from - begin > 5) return false;
    if (from + 1 < length && code_point_of(source, from) == U'.' && is_ascii_digit(code_point_of(source, from + 1))) {
      ++from;
      while (from < length && is_ascii_digit(code_point_of(source, from))) ++from;
    }
    return true;
  };
  if (!number(at)) return false;
  if (at + 1 < length && (code_point_of(source, at) == U'-' || code_point_of(source, at) == U'~') &&
      is_ascii_digit(code_point_of(source, at + 1))) {
    std::int64_t after = at + 1;
    if (number(after)) at = after;
  }
  if (at < length && (code_point_of(source, at) == U' ' || code_point_of(source, at) == U'\t')) ++at;
  for (const std::u32string_view unit : CN_MEASURE_UNITS) {
    if (!spells_at(source, at, unit)) continue;
    const std::int64_t after = at + static_cast<std::int64_t>(unit.size());
    if (is_ascii_letter(unit.back()) && after < length && is_ascii_letter(code_point_of(source, after))) continue;
    return true;
  }
  return false;
}

// Dosage forms and the stems of drug names that end a Chinese drug's name ("银杏叶片", "复方丹参滴丸",
// "阿替利珠单抗"). A bare 片 is left out: it ends ordinary words too (胸片, 照片).
constexpr std::u32string_view CN_DRUG_ENDINGS[] = {
    U"胶囊", U"颗粒", U"滴丸", U"丸", U"口服液", U"口服溶液", U"注射液", U"注射剂", U"软膏", U"乳膏", U"凝胶",
    U"贴剂", U"喷雾剂", U"气雾剂", U"吸入剂", U"滴眼液", U"滴耳液", U"滴鼻液", U"糖浆", U"冲剂", U"合剂", U"混悬液",
    U"肠溶片", U"缓释片", U"控释片", U"分散片", U"咀嚼片", U"泡腾片", U"含片", U"叶片", U"素片", U"钠片", U"钾片",
    U"钙片", U"酸片", U"毒片", U"心片", U"丹片", U"胺片", U"醇片", U"单抗", U"替尼", U"沙坦", U"地平", U"洛尔",
    U"他汀", U"西林", U"霉素", U"沙星", U"拉唑", U"普利", U"列净", U"列汀", U"肝素", U"昔布", U"他韦", U"卡因"};
// What stands between a name and a drug after it in running text ("张三吃胶囊"): a verb of taking
// or a joining word, never part of the drug's own name.
constexpr std::u32string_view CN_NOT_IN_DRUG_NAME = U"吃服用予给加停换开拿买带含和与及、的了在是";

// A Chinese drug's name holds the finding: a dosage form or a drug stem ends within two
// characters after the finding's end, with none of them a verb or joining word, and the name ends
// there (not Chinese text going on, or a joining word).
bool inside_chinese_drug_name(CodePointText& source, std::int64_t start, std::int64_t end) {
  const std::int64_t length = source.length();
  for (std::int64_t gap = 0; gap <= 2; ++gap) {
    if (gap > 0) {
      const std::int64_t at = end + gap - 1;
      if (at >= length || !is_han(code_point_of(source, at)) ||
          CN_NOT_IN_DRUG_NAME.find(code_point_of(source, at)) != std::u32string_view::npos) {
        return false;
      }
    }
    for (const std::u32string_view ending : CN_DRUG_ENDINGS) {
      const auto size = static_cast<std::int64_t>(ending.size());
      // The ending may begin inside the finding ("方丹参滴" of "复方丹参滴丸") but not before it.
      for (std::int64_t from = std::max(start + 1, end + gap - size + 1); from <= end + gap; ++from) {
        if (from + size <= end + gap || !spells_at(source, from, ending)) continue;
        const std::int64_t after = from + size;
        if (after >= length || !is_han(code_point_of(source, after)) ||
            std::u32string_view(U"和与及、或等").find(code_point_of(source, after)) != std::u32string_view::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// Characters that end a place's name (a place the model finds keeps them after a term is cut off).
constexpr std::u32string_view CN_PLACE_ENDINGS = U"省市区县镇乡村路街道巷弄号楼栋室园苑院府城州";

// The model's Chinese names and places that are clinical words, or cut into one. Its span lies in
// a dose ("丹参15g", "柏子仁12g"), in a drug's name by its ending ("复方丹参滴丸"), or overlaps a keep
// term's occurrence: the term's characters are cut off the span ("神经内科孙主任" leaves 孙), and a
// span that keeps only a character or two that begin no name and end no place is no finding
// ("吃华法林", "服用华法林"). A span that holds a whole term and begins with a surname is a name that
// happens to hold one, and stays.
void trim_chinese_clinical_words(CodePointText& source, ClinicalKeep::Surface& surface, const ClinicalKeep& keep,
                                 std::vector<Entity>& candidates) {
  for (Entity& candidate : candidates) {
    if (candidate.detector != "onnx-pii" || !is_name_or_place(candidate.entity_type)) continue;
    std::int64_t start = candidate.start;
    std::int64_t end = std::min(candidate.end, source.length());
    while (start < end && is_unicode_whitespace(code_point_of(source, start))) ++start;
    while (end > start && (is_unicode_whitespace(code_point_of(source, end - 1)) ||
                           std::u32string_view(U"：:，,。；;").find(code_point_of(source, end - 1)) != std::u32string_view::npos)) {
      --end;
    }
    const auto drop = [&] {
      candidate.text.clear();
      candidate.end = candidate.start;
    };
    std::int64_t han_end = start;
    while (han_end < end && is_han(code_point_of(source, han_end))) ++han_end;
    if (han_end > start && han_end < end) {
      // A drug and its dose in one span ("布地奈德 2mg"): the dose decides.
      std::int64_t at = han_end;
      while (at < end && is_unicode_whitespace(code_point_of(source, at))) ++at;
      if (at < end && is_ascii_digit(code_point_of(source, at)) && chinese_measure_at(source, at)) drop();
      continue;
    }
    if (han_end == start) continue;
    // The second character of a word 小 or 老 begins ("6小时" read as 时, "小程序" as 程).
    if (end - start == 1 && start > 0 &&
        is_cn_familiar_word(utf8_of(code_point_of(source, start - 1), code_point_of(source, start)))) {
      drop();
      continue;
    }
    // The Chinese word the span ends in, then a dose.
    std::int64_t word_end = end;
    while (word_end < source.length() && word_end - end < 4 && is_han(code_point_of(source, word_end))) ++word_end;
    if (chinese_measure_at(source, word_end) || inside_chinese_drug_name(source, start, end)) {
      drop();
      continue;
    }
    const auto terms = keep.han_terms_overlapping(surface, start, end);
    if (terms.empty()) continue;
    std::vector<bool> covered(static_cast<std::size_t>(end - start), false);
    bool cuts_into_term = false;
    for (const auto& [term_start, term_end] : terms) {
      cuts_into_term = cuts_into_term || term_start < start || term_end > end;
      for (std::int64_t at = std::max(term_start, start); at < std::min(term_end, end); ++at) {
        covered[static_cast<std::size_t>(at - start)] = true;
      }
    }
    std::int64_t left = start;
    while (left < end && covered[static_cast<std::size_t>(left - start)]) ++left;
    std::int64_t right = end;
    while (right > left && covered[static_cast<std::size_t>(right - 1 - start)]) --right;
    if (left == right) {
      drop();
      continue;
    }
    // Terms inside the rest too: the span is more than one word; leave it to the other checks.
    bool term_inside_rest = false;
    for (std::int64_t at = left; at < right; ++at) term_inside_rest = term_inside_rest || covered[static_cast<std::size_t>(at - start)];
    if (term_inside_rest) continue;
    const bool begins_name = COMMON_CN_SURNAMES.contains(code_point_of(source, left)) ||
                             is_cn_compound_surname(std::string(source.substr(left, left + 2)));
    const bool ends_place = CN_PLACE_ENDINGS.find(code_point_of(source, right - 1)) != std::u32string_view::npos;
    if (!cuts_into_term && (begins_name || ends_place || right - left >= 3)) continue;
    if (!begins_name && !ends_place && right - left <= 2) {
      drop();
      continue;
    }
    candidate.start = left;
    candidate.end = right;
    candidate.text = std::string(source.substr(left, right));
  }
}

// A laboratory row's numbers: a measure (a value with its unit or flag, or a reference range with
// its unit: "钠\t136\t137-147\tmmol/L") begins inside the span; a dose written after a date is none of it.
bool in_laboratory_row(CodePointText& source, std::int64_t start, std::int64_t end) {
  const std::int64_t length = source.length();
  for (std::int64_t at = std::max<std::int64_t>(start, 0); at < std::min(end, length); ++at) {
    const char32_t c = code_point_of(source, at);
    if (c == U'\n' || c == U'\r') break;
    if (!is_ascii_digit(c) || (at > 0 && (is_ascii_digit(code_point_of(source, at - 1)) || code_point_of(source, at - 1) == U'.'))) {
      continue;
    }
    if (chinese_measure_at(source, at)) return true;
  }
  return false;
}

// "22/66", "19/34": two numbers that read as no month and day either way round (a score).
bool is_impossible_slash_date(std::string_view text) {
  const std::string_view stripped = trim_whitespace_view(text);
  const std::size_t slash = stripped.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= stripped.size() || slash > 2 ||
      stripped.size() - slash - 1 > 2) {
    return false;
  }
  int a = 0;
  int b = 0;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (i == slash) continue;
    if (stripped[i] < '0' || stripped[i] > '9') return false;
    (i < slash ? a : b) = (i < slash ? a : b) * 10 + (stripped[i] - '0');
  }
  const auto day_month = [](int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; };
  return !day_month(a, b) && !day_month(b, a);
}

// The model's dates that are measures: a dose or a laboratory value with its unit or flag
// ("丹参15g" read as "15g" or its "g", "尿素 18.6 ↑ 2.8-7.2", "钾 5.8 ↑").
bool is_chinese_measure_date(CodePointText& source, const Entity& candidate) {
  if (candidate.detector != "onnx-pii" ||
      (candidate.entity_type != EntityType::DATE && candidate.entity_type != EntityType::PHONE)) {
    return false;
  }
  if (candidate.entity_type == EntityType::DATE && is_impossible_slash_date(candidate.text)) return true;
  if (in_laboratory_row(source, candidate.start, candidate.end)) return true;
  if (candidate.entity_type != EntityType::DATE) return false;
  std::int64_t at = candidate.start;
  while (at < candidate.end && is_unicode_whitespace(code_point_of(source, at))) ++at;
  // From the number the span starts in, or the number just before a unit the span holds alone.
  while (at > 0 && (is_ascii_digit(code_point_of(source, at - 1)) ||
                    (code_point_of(source, at - 1) == U'.' && at > 1 && is_ascii_digit(code_point_of(source, at - 2))))) {
    --at;
  }
  return at < candidate.end && is_ascii_digit(code_point_of(source, at)) && chinese_measure_at(source, at);
}

}  // namespace

namespace {

// A model finding that holds a digit and stops inside a code ("07-" of "07-0113", "0931" of
// "ZY0931217") covers the whole code, letters, digits and the hyphens, slashes or underscores
// between them (a period only between digits): the rest would survive beside the replacement.
void extend_codes_to_whole_tokens(CodePointText& source, std::vector<Entity>& findings) {
  const std::int64_t length = source.length();
  const auto code = [&](std::int64_t at) {
    const char32_t c = code_point_of(source, at);
    return is_ascii_digit(c) || is_ascii_letter(c);
  };
  const auto joins = [&](std::int64_t at, std::int64_t before, std::int64_t after) {
    const char32_t c = code_point_of(source, at);
    if (c == U'-' || c == U'/' || c == U'_') return code(before) && code(after);
    return c == U'.' && is_ascii_digit(code_point_of(source, before)) && is_ascii_digit(code_point_of(source, after));
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Entity& finding = findings[i];
    if (finding.detector != "onnx-pii" || finding.end <= finding.start || is_name_or_place(finding.entity_type)) continue;
    const std::string_view text = source.substr(finding.start, finding.end);
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::int64_t floor = i > 0 ? findings[i - 1].end : 0;
    const std::int64_t ceiling = i + 1 < findings.size() ? findings[i + 1].start : length;
    std::int64_t start = finding.start;
    std::int64_t end = finding.end;
    // Only across an edge inside a code: "4月" before "5日" ends at its Chinese character.
    const char32_t first = code_point_of(source, start);
    const char32_t last = code_point_of(source, end - 1);
    const bool code_first = code(start) || first == U'-' || first == U'/';
    const bool code_last = code(end - 1) || last == U'-' || last == U'/';
    while (code_first && start > floor && (code(start - 1) || (start - 2 >= floor && joins(start - 1, start - 2, start)))) {
      --start;
    }
    // A joiner the model ended on ("07-") goes on into what it joins.
    while (code_last && end < ceiling && (code(end) || (end > start && end + 1 < ceiling && joins(end, end - 1, end + 1)))) {
      ++end;
    }
    if (start == finding.start && end == finding.end) continue;
    finding.start = start;
    finding.end = end;
    finding.text = std::string(source.substr(start, end));
  }
}

// A name's initial left beside it ("K. Ostrowski", "k. mcelhinney", "Grant, Rose A."): the letter
// names the person as much as the rest does. Before the name the initial carries a period, or is
// a capital other than "A" and "I" (articles and pronouns); after it, a capital with a period.
void extend_names_over_initials(CodePointText& source, std::vector<Entity>& findings) {
  const std::int64_t length = source.length();
  const auto letter = [&](std::int64_t at) { return at >= 0 && at < length && is_letter(code_point_of(source, at)); };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Entity& finding = findings[i];
    // The model files some initialled names as places ("P. Sidhu RN"); a place's initial is its
    // direction ("N. Main St") and belongs to it as well.
    if (finding.entity_type != EntityType::PERSON && finding.entity_type != EntityType::PROVIDER &&
        finding.entity_type != EntityType::ADDRESS) {
      continue;
    }
    const std::int64_t floor = i > 0 ? findings[i - 1].end : 0;
    const std::int64_t ceiling = i + 1 < findings.size() ? findings[i + 1].start : length;
    std::int64_t start = finding.start;
    std::int64_t end = std::min(finding.end, length);
    // Before: "X. " or "X " (one or two spaces).
    std::int64_t at = start;
    int spaces = 0;
    while (at > floor && code_point_of(source, at - 1) == U' ' && spaces < 2) {
      --at;
      ++spaces;
    }
    // Glued to the name after its period ("B.OKONKWO") counts as well, the period in the finding or not.
    if (spaces == 0 && at - 1 >= floor && at + 1 < length && code_point_of(source, at) == U'.' && letter(at - 1) &&
        !letter(at - 2) && letter(at + 1)) {
      start = at - 1;
    }
    const bool glued = spaces == 0 && at - 2 >= floor && code_point_of(source, at - 1) == U'.' && letter(at - 2) &&
                       !letter(at - 3) && letter(at);
    if (spaces > 0 || glued) {
      const bool period = at - 1 > floor && code_point_of(source, at - 1) == U'.';
      const std::int64_t initial = period ? at - 2 : at - 1;
      if (initial >= floor && letter(initial) && !letter(initial - 1) &&
          (initial == 0 || code_point_of(source, initial - 1) != U'.')) {
        const char32_t c = code_point_of(source, initial);
        if (period || (u_isupper(static_cast<UChar32>(c)) && c != U'A' && c != U'I')) start = initial;
      }
    }
    // After: " X." before anything but a letter.
    if (end + 3 <= ceiling && code_point_of(source, end) == U' ' && u_isupper(static_cast<UChar32>(code_point_of(source, end + 1))) &&
        code_point_of(source, end + 2) == U'.' && !letter(end + 3)) {
      end += 3;
    }
    if (start == finding.start && end == finding.end) continue;
    finding.start = start;
    finding.end = end;
    finding.text = std::string(source.substr(start, end));
  }
}

// Chinese addresses the model read in pieces ("北辰区…街道" 富 "锦园", "经三路丰" 产 "路口"): a few
// characters between two address findings belong to the address, unless they are function
// characters or punctuation that separate two places ("北京和上海").
void join_chinese_address_pieces(CodePointText& source, std::vector<Entity>& findings) {
  // Punctuation is no Han character and ends a gap anyway; these are the Han ones that separate.
  constexpr std::u32string_view SEPARATING = U"和与及或的在是了从到至于向对给被把将跟同并且又者";
  const std::int64_t length = source.length();
  std::size_t out = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (out > 0) {
      Entity& previous = findings[out - 1];
      const Entity& next = findings[i];
      const std::int64_t gap_start = previous.end;
      const std::int64_t gap_end = next.start;
      bool joinable = previous.entity_type == EntityType::ADDRESS && next.entity_type == EntityType::ADDRESS &&
                      gap_end > gap_start && gap_end - gap_start <= 4 && gap_end <= length;
      for (std::int64_t at = gap_start; joinable && at < gap_end; ++at) {
        const char32_t c = code_point_of(source, at);
        joinable = is_han(c) && SEPARATING.find(c) == std::u32string_view::npos;
      }
      if (joinable) {
        previous.end = next.end;
        previous.severity = std::max(previous.severity, next.severity);
        previous.confidence = std::max(previous.confidence, next.confidence);
        previous.text = std::string(source.substr(previous.start, previous.end));
        continue;
      }
    }
    if (out != i) findings[out] = std::move(findings[i]);
    ++out;
  }
  findings.resize(out);
}

}  // namespace

std::vector<Entity> DetectorEnsemble::resolve_overlaps(std::string_view text, std::vector<Entity> candidates) const {
  if (candidates.empty()) return candidates;
  CodePointText source(text);
  const RangeCover safe_ranges(safe_token_ranges(source));
  ClinicalKeep::Surface surface(text);
  trim_clinical_edges(source, clinical_keep_, english_lexicon_, candidates);
  trim_chinese_clinical_words(source, surface, clinical_keep_, candidates);
  const std::vector<bool> ordinary = ordinary_word_model_findings(source, candidates, clinical_keep_);
  std::erase_if(candidates, [&](const Entity& candidate) {
    if (!ordinary.empty() && ordinary[static_cast<std::size_t>(&candidate - candidates.data())]) return true;
    if (is_eponymous_device(source, english_lexicon_, candidate)) return true;
    const std::string_view stripped = trim_whitespace_view(candidate.text);
    if (stripped.empty()) return true;
    if (candidate.detector == "onnx-pii" && candidate.entity_type == EntityType::EMAIL && is_blank_or_words(stripped)) {
      return true;
    }
    if (candidate.entity_type == EntityType::DATE && is_chinese_symptom_duration(source, candidate.start, candidate.end)) {
      return true;
    }
    if (is_chinese_measure_date(source, candidate)) return true;
    if (!safe_ranges.empty()) {
      if (safe_token_pattern().full_match(stripped)) return true;
      if (safe_ranges.holds(candidate.start, candidate.end)) return true;
    }
    // A field label ("MRN", "姓名") names a value and is none; the model sees labels beside masked
    // values in residual checks and takes some of them for names.
    return candidate.detector == "onnx-pii" &&
           (!has_letter_or_digit(stripped) || clinical_keep_.is_term(stripped) || is_schema_label(stripped) ||
            (candidate.entity_type == EntityType::DATE &&
             (inside_chinese_month_count(source, candidate.start, candidate.end) ||
              is_measure_phrase(whole_words(source, candidate)) ||
              !could_be_a_date(with_neighbour_words(source, candidate.start, candidate.end)))) ||
            clinical_keep_.is_clinical_span(surface, candidate.start, candidate.end));
  });
  // Sorting positions rather than the findings themselves keeps the large records still; each
  // detector's rank is looked up once.
  // Scratch reused across calls: most surfaces have a finding or two.
  thread_local std::vector<int> ranks;
  thread_local std::vector<std::size_t> order;
  ranks.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) ranks[i] = detector_rank(candidates[i].detector);
  order.resize(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&candidates](std::size_t left, std::size_t right) {
    const Entity& a = candidates[left];
    const Entity& b = candidates[right];
    if (a.severity != b.severity) return a.severity > b.severity;
    if (ranks[left] != ranks[right]) return ranks[left] > ranks[right];
    const std::int64_t length_a = a.end - a.start;
    const std::int64_t length_b = b.end - b.start;
    if (length_a != length_b) return length_a > length_b;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.start < b.start;
  };
  if (order.size() <= 16) {
    // Insertion sort, stable like the general case, without its temporary buffer.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::size_t moving = order[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  thread_local std::vector<std::size_t> kept;
  kept.clear();
  if (candidates.size() <= 16) {
    // A few findings (the usual surface): compare with each accepted one.
    for (std::size_t index : order) {
      const Entity& candidate = candidates[index];
      const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](std::size_t other) {
        return candidates[other].start < candidate.end && candidate.start < candidates[other].end;
      });
      if (!overlaps) kept.push_back(index);
    }
  } else {
    // Accepted spans by start; they never overlap one another, so the neighbours decide.
    std::map<std::int64_t, std::int64_t> taken;
    for (std::size_t index : order) {
      const Entity& candidate = candidates[index];
      auto after = taken.upper_bound(candidate.start);
      if (after != taken.end() && after->first < candidate.end) continue;
      if (after != taken.begin()) {
        const auto before = std::prev(after);
        if (before->first < candidate.end && candidate.start < before->second) continue;
      }
      taken.emplace(candidate.start, candidate.end);
      kept.push_back(index);
    }
  }
  const auto by_position = [](const Entity& a, const Entity& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  };
  // Accepted findings never share a span, so the order by position is the same however they are
  // gathered; when all are accepted in order (most surfaces) the candidates are the result as
  // they stand.
  if (kept.size() == candidates.size() && std::is_sorted(candidates.begin(), candidates.end(), by_position)) {
    complete_names(source, english_lexicon_, clinical_keep_, candidates);
    extend_names_over_initials(source, candidates);
    join_chinese_address_pieces(source, candidates);
    extend_codes_to_whole_tokens(source, candidates);
    return candidates;
  }
  if (kept.size() < candidates.size()) reclaim_rule_spans(source, candidates, order, kept);
  // Positions are sorted rather than the records; each record then moves out and back once, and
  // the candidates' own storage holds the result (sorting the records moved each many times, and
  // a new vector cost an allocation per surface).
  std::sort(kept.begin(), kept.end(),
            [&](std::size_t left, std::size_t right) { return by_position(candidates[left], candidates[right]); });
  thread_local std::vector<Entity> ordered;
  ordered.clear();
  for (const std::size_t index : kept) ordered.push_back(std::move(candidates[index]));
  candidates.clear();
  candidates.insert(candidates.end(), std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end()));
  ordered.clear();
  complete_names(source, english_lexicon_, clinical_keep_, candidates);
  extend_names_over_initials(source, candidates);
  join_chinese_address_pieces(source, candidates);
  extend_codes_to_whole_tokens(source, candidates);
  return candidates;
}

std::vector<Entity> DetectorEnsemble::do_detect(std::string_view text, const std::optional<std::string>& header,
                                                const AllowedEntityTypes& allowed_entity_types) {
  const HeaderList headers{header};
  return std::move(detect_whole({text}, &headers, allowed_entity_types).front());
}

std::vector<std::vector<Entity>> DetectorEnsemble::do_detect_each(const std::vector<std::string_view>& texts,
                                                                  const HeaderList* headers,
                                                                  const AllowedEntityTypes& allowed_entity_types) {
  return detect_whole(texts, headers, allowed_entity_types);
}

void DetectorEnsemble::do_prefetch_each(const std::vector<std::string_view>& texts,
                                        const AllowedEntityTypes& allowed_entity_types) {
  if (!model_available() || !model_selected(allowed_entity_types)) return;
  std::vector<std::string> normal_forms;
  for (const std::string_view text : texts) {
    try {
      NormalizedText normalized = normalize_with_offsets(text, true);
      if (has_letter(normalized.text)) normal_forms.push_back(std::move(normalized.text));
    } catch (const std::invalid_argument&) {
      // Malformed text never reaches the model.
    }
  }
  model_detector_->prefetch(std::vector<std::string_view>(normal_forms.begin(), normal_forms.end()));
}

std::vector<std::vector<Entity>> DetectorEnsemble::do_detect_in_document(
    const std::vector<std::string_view>& texts, const std::vector<std::vector<Entity>>& findings, DocumentNames& memory,
    const AllowedEntityTypes& allowed_entity_types) {
  // Speakers and signatures are people. A recurring name may be anyone's (a provider's surname is a
  // patient's too): it is followed only when names of both kinds are wanted, so that a choice of
  // one never replaces the other.
  const auto wanted = [&](EntityType type) { return !allowed_entity_types || allowed_entity_types->contains(type); };
  std::vector<std::vector<Entity>> added =
      memory.extend(texts, findings, english_lexicon_, clinical_keep_, wanted(EntityType::PERSON) && wanted(EntityType::PROVIDER));
  for (std::vector<Entity>& list : added) {
    std::erase_if(list, [&](const Entity& finding) { return !wanted(finding.entity_type); });
  }
  // A name the document gave is still no name where it stands as an eponym ("with Zimmer +
  // supervision", then "Zimmer frame") or inside clinical language.
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (added[i].empty()) continue;
    CodePointText source(texts[i]);
    ClinicalKeep::Surface surface(texts[i]);
    std::erase_if(added[i], [&](const Entity& finding) {
      return is_eponym_before_noun(source, english_lexicon_, finding) ||
             clinical_keep_.is_clinical_span(surface, finding.start, finding.end);
    });
  }
  return added;
}

std::vector<std::vector<Entity>> DetectorEnsemble::detect_whole(const std::vector<std::string_view>& texts,
                                                                const HeaderList* headers,
                                                                const AllowedEntityTypes& allowed_entity_types) {
  static const std::optional<std::string> no_header;
  const std::string selection = selection_key(allowed_entity_types);
  std::vector<std::vector<Entity>> results(texts.size());
  // A surface that needs more than its cache entry and the fast paths: its rules' findings, and
  // the model's once every such surface of the call has been inferred.
  struct Whole {
    std::size_t index;
    bool cacheable;
    std::string key;
    std::size_t key_hash;
    NormalizedText normalized;
    std::vector<Entity> rule_findings;
    std::optional<std::size_t> model_text;  // index into model_texts
  };
  std::vector<Whole> pending;
  std::vector<std::string> model_texts;
  const bool model_wanted = model_available() && model_selected(allowed_entity_types);

  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    const std::optional<std::string>& header = headers != nullptr ? (*headers)[i] : no_header;
    count("surfaces_seen");
    if (text.empty()) {
      count("empty_surfaces");
      continue;
    }
    const bool cacheable = fits_code_points(text, DETECTION_CACHE_MAX_TEXT);
    std::string key;
    std::size_t key_hash = 0;
    if (cacheable) {
      surface_key(key, text, header, 0, selection);
      key_hash = surface_hash(key, text.size(), std::hash<std::string_view>{}(text));
      if (const std::vector<Entity>* hit = surface_cache_.find(key, key_hash)) {
        count("surface_cache_hits");
        results[i] = clones(*hit);
        continue;
      }
    }
    auto remember = [&](std::vector<Entity> result) {
      if (cacheable) surface_cache_.insert_or_assign(key, key_hash, clones(result));
      results[i] = std::move(result);
    };
    if (std::optional<Entity> finding = header_finding(text, header)) {
      count("header_fast_path_surfaces");
      std::vector<Entity> result;
      if (!allowed_entity_types || allowed_entity_types->contains(finding->entity_type)) {
        result.push_back(std::move(*finding));
      }
      remember(std::move(result));
      continue;
    }
    if (is_schema_label(text)) {
      count("schema_label_fast_path_surfaces");
      remember({});
      continue;
    }
    Whole entry{i, cacheable, std::move(key), key_hash, normalize_with_offsets(text, true), {}, std::nullopt};
    entry.rule_findings = run_rules(entry.normalized.text, allowed_entity_types);
    const std::string_view model_input = without_generated_markers(entry.normalized.text);
    if (!has_letter(model_input)) {
      count("no_alpha_fast_path_surfaces");
    } else if (!segment_needs_model(model_input, 0, entry.rule_findings)) {
      count("rule_or_clinical_fast_path_segments");
    } else if (model_wanted) {
      count("model_inference_segments");
      entry.model_text = model_texts.size();
      model_texts.emplace_back(model_input);
    }
    pending.push_back(std::move(entry));
  }

  // Every surface's model inferences in one call, which may run them side by side.
  std::vector<std::vector<Entity>> model_findings;
  if (!model_texts.empty()) model_findings = model_detector_->detect_many(model_texts, 0.0);
  for (Whole& entry : pending) {
    const std::string_view text = texts[entry.index];
    CodePointText source(text);
    std::vector<Entity> candidates;
    std::vector<Entity> from_model;
    if (entry.model_text) from_model = std::move(model_findings[*entry.model_text]);
    candidates.reserve(entry.rule_findings.size() + from_model.size());
    append_remapped(candidates, std::move(entry.rule_findings), source, entry.normalized.offsets, std::nullopt);
    append_remapped(candidates, std::move(from_model), source, entry.normalized.offsets, allowed_entity_types);
    std::vector<Entity> resolved = resolve_overlaps(text, std::move(candidates));
    if (entry.cacheable) surface_cache_.insert_or_assign(entry.key, entry.key_hash, clones(resolved));
    results[entry.index] = std::move(resolved);
  }
  return results;
}

struct DetectorEnsemble::Pending {
  std::string_view text;
  // ASCII text is its own normal form; any other has its normal form in the batch's buffer of
  // normal forms, and offsets unless it normalised character for character.
  bool ascii = false;
  const std::string* normal_forms = nullptr;
  std::size_t normalized_begin = 0;
  std::size_t normalized_size = 0;
  std::vector<std::int64_t> offsets;
  // The text the rules and the model see.
  std::string_view normalized_text() const {
    return ascii ? text : std::string_view(*normal_forms).substr(normalized_begin, normalized_size);
  }
  std::vector<Entity> rule_findings;   // normalised offsets
  std::vector<Entity> model_findings;  // normalised offsets
  // The first position holding this text and whether it is cached; later positions with the
  // same text are a chain through the batch's duplicates.
  std::size_t position = 0;
  bool cacheable = false;
  std::size_t key_hash = 0;  // of the cache key, when cacheable
  std::size_t first_duplicate = NO_DUPLICATE;
  std::size_t last_duplicate = NO_DUPLICATE;
  static constexpr std::size_t NO_DUPLICATE = static_cast<std::size_t>(-1);
};

std::vector<std::vector<Entity>> DetectorEnsemble::do_detect_many(const std::vector<std::string>& texts,
                                                                  const HeaderList* headers,
                                                                  double model_threshold_margin,
                                                                  const AllowedEntityTypes& allowed_entity_types) {
  count("surfaces_seen", static_cast<std::int64_t>(texts.size()));
  if (headers != nullptr && headers->size() != texts.size()) {
    throw std::invalid_argument("headers and texts must have the same length");
  }
  static const std::optional<std::string> no_header;
  const std::int64_t margin = margin_key(model_threshold_margin);
  const std::string selection = selection_key(allowed_entity_types);
  std::vector<std::vector<Entity>> results(texts.size());
  // Scratch kept by the thread from batch to batch: a batch's pending surfaces and their normal
  // forms would otherwise cost two large allocations per batch (and the allocator's consolidation
  // of every small free block each time one is released), and one small allocation per surface.
  thread_local std::vector<Pending> pending;
  thread_local std::string normal_forms;
  thread_local std::vector<std::uint32_t> pending_slots;  // the table of duplicates below
  pending.clear();
  normal_forms.clear();
  pending.reserve(texts.size());
  struct ReleaseLarge {
    ~ReleaseLarge() {
      // Beyond these sizes a batch was unusually large: its scratch is not kept.
      pending.clear();
      if (pending.capacity() > 8192) std::vector<Pending>().swap(pending);
      if (pending_slots.capacity() > 16384) std::vector<std::uint32_t>().swap(pending_slots);
      if (normal_forms.capacity() > (std::size_t{4} << 20)) std::string().swap(normal_forms);
    }
  } release_large;
  struct Duplicate {
    std::size_t position;
    bool cacheable;
    std::size_t key_hash;
    std::size_t next;
  };
  std::string key;  // one buffer for every surface's cache key
  std::vector<Duplicate> duplicates;
  // The texts of this batch already pending: open addressing over pending indexes plus one (0 is
  // empty), at most half full, so a surface costs no allocated node.
  const std::size_t table_size = std::bit_ceil(std::max<std::size_t>(16, texts.size() * 2));
  pending_slots.assign(table_size, 0);
  auto pending_slot = [&](std::string_view text, std::size_t text_hash) -> std::uint32_t& {
    for (std::size_t at = text_hash & (table_size - 1);; at = (at + 1) & (table_size - 1)) {
      std::uint32_t& slot = pending_slots[at];
      if (slot == 0 || pending[slot - 1].text == text) return slot;
    }
  };

  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::optional<std::string>& header = headers != nullptr ? (*headers)[i] : no_header;
    if (text.empty()) {
      count("empty_surfaces");
      continue;
    }
    const bool cacheable = fits_code_points(text, DETECTION_CACHE_MAX_TEXT);
    const std::size_t text_hash = std::hash<std::string_view>{}(text);
    std::size_t key_hash = 0;
    if (cacheable) {
      surface_key(key, text, header, margin, selection);
      key_hash = surface_hash(key, text.size(), text_hash);
      if (const std::vector<Entity>* hit = surface_cache_.find(key, key_hash)) {
        count("surface_cache_hits");
        results[i] = clones(*hit);
        continue;
      }
    }
    if (std::optional<Entity> finding = header_finding(text, header)) {
      count("header_fast_path_surfaces");
      if (!allowed_entity_types || allowed_entity_types->contains(finding->entity_type)) {
        results[i].push_back(std::move(*finding));
      }
      if (cacheable) surface_cache_.insert_or_assign(key, key_hash, results[i]);
      continue;
    }
    if (is_schema_label(text)) {
      count("schema_label_fast_path_surfaces");
      if (cacheable) surface_cache_.insert_or_assign(key, key_hash, {});
      continue;
    }
    std::uint32_t& slot = pending_slot(text, text_hash);
    if (slot != 0) {
      count("duplicate_surface_reuses");
      Pending& first = pending[slot - 1];
      (first.last_duplicate == Pending::NO_DUPLICATE ? first.first_duplicate : duplicates[first.last_duplicate].next) =
          duplicates.size();
      first.last_duplicate = duplicates.size();
      duplicates.push_back(Duplicate{i, cacheable, key_hash, Pending::NO_DUPLICATE});
      continue;
    }
    Pending entry;
    entry.text = text;
    // ASCII text is its own normal form: no copy, no offset table.
    entry.ascii = is_ascii(text);
    if (!entry.ascii) {
      entry.normal_forms = &normal_forms;
      entry.normalized_begin = normal_forms.size();
      append_normalized(text, normal_forms, entry.offsets, true);
      entry.normalized_size = normal_forms.size() - entry.normalized_begin;
    }
    entry.rule_findings = run_rules(entry.normalized_text(), allowed_entity_types);
    entry.position = i;
    entry.cacheable = cacheable;
    entry.key_hash = key_hash;
    slot = static_cast<std::uint32_t>(pending.size() + 1);
    pending.push_back(std::move(entry));
  }

  if (model_available() && model_selected(allowed_entity_types)) {
    route_segments_to_model(pending, model_threshold_margin);
  }

  for (Pending& entry : pending) {
    CodePointText source(entry.text);
    // The rule findings' own vector becomes the candidates (the model's, when any, join it).
    std::vector<Entity> candidates = std::move(entry.rule_findings);
    // The rules' findings on text that normalised to itself already refer to the source.
    const bool own_normal_form = entry.ascii || (entry.offsets.empty() && entry.normalized_text() == entry.text);
    if (!own_normal_form) {
      for (Entity& finding : candidates) remap_in_place(finding, source, entry.offsets);
    }
    append_remapped(candidates, std::move(entry.model_findings), source, entry.offsets,
                    allowed_entity_types);
    std::vector<Entity> resolved = resolve_overlaps(entry.text, std::move(candidates));
    // Every position with this text, in input order, gets its own copy and its cache entry.
    std::size_t position = entry.position;
    bool cacheable = entry.cacheable;
    std::size_t key_hash = entry.key_hash;
    for (std::size_t next = entry.first_duplicate;; next = duplicates[next].next) {
      if (cacheable) {
        surface_key(key, entry.text, headers != nullptr ? (*headers)[position] : no_header, margin, selection);
        surface_cache_.insert_or_assign(key, key_hash, resolved);
      }
      if (next == Pending::NO_DUPLICATE) {
        results[position] = std::move(resolved);
        break;
      }
      results[position] = resolved;
      position = duplicates[next].position;
      cacheable = duplicates[next].cacheable;
      key_hash = duplicates[next].key_hash;
    }
  }
  return results;
}

void DetectorEnsemble::route_segments_to_model(std::vector<Pending>& pending, double model_threshold_margin) {
  const std::int64_t margin = margin_key(model_threshold_margin);
  auto shifted = [](const std::vector<Entity>& findings, const Pending& entry, std::int64_t segment_start) {
    CodePointText normalized(entry.normalized_text());
    std::vector<Entity> moved;
    for (const Entity& finding : findings) {
      Entity copy = clone(finding);
      copy.start += segment_start;
      copy.end += segment_start;
      copy.text = normalized.substr(copy.start, copy.end);
      moved.push_back(std::move(copy));
    }
    return moved;
  };
  auto append = [](std::vector<Entity>& into, std::vector<Entity> more) {
    into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };

  // Distinct segments still to infer, in order of first appearance, with every place they occur.
  std::vector<std::string> to_infer;
  std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> occurrences;
  std::unordered_map<std::string, std::size_t> segment_index;
  for (std::size_t p = 0; p < pending.size(); ++p) {
    Pending& entry = pending[p];
    const std::vector<ModelSegment> segments = model_segments(without_generated_markers(entry.normalized_text()));
    if (segments.empty()) count("no_alpha_fast_path_surfaces");
    for (const ModelSegment& segment : segments) {
      if (!segment_needs_model(segment.text, segment.start, entry.rule_findings)) {
        count("rule_or_clinical_fast_path_segments");
        continue;
      }
      if (SegmentVariants* cached = segment_cache_.find(segment.text)) {
        const auto variant = cached->find(margin);
        if (variant != cached->end()) {
          count("model_segment_cache_hits");
          append(entry.model_findings, shifted(variant->second, entry, segment.start));
          continue;
        }
      }
      auto [slot, inserted] = segment_index.emplace(segment.text, to_infer.size());
      if (inserted) {
        to_infer.push_back(segment.text);
        occurrences.emplace_back();
      }
      occurrences[slot->second].emplace_back(p, segment.start);
    }
  }
  if (to_infer.empty()) return;

  // One inference serves both the run (0.0) and the residual scan (0.01).
  const bool paired = margin == 0 || margin == margin_key(INTEGRITY_MODEL_THRESHOLD_MARGIN);
  const std::vector<double> margins =
      paired ? std::vector<double>{0.0, INTEGRITY_MODEL_THRESHOLD_MARGIN} : std::vector<double>{model_threshold_margin};
  count("model_inference_segments", static_cast<std::int64_t>(to_infer.size()));
  const MarginBatchFindings batch = model_detector_->detect_many_variants(to_infer, margins);

  for (std::size_t s = 0; s < to_infer.size(); ++s) {
    const std::vector<Entity>* wanted = nullptr;
    SegmentVariants* cached = nullptr;
    const bool cacheable = fits_code_points(to_infer[s], MODEL_SEGMENT_CACHE_MAX_TEXT);
    if (cacheable) {
      cached = segment_cache_.find(to_infer[s]);
      if (cached == nullptr) cached = &segment_cache_.insert_or_assign(to_infer[s], {});
    }
    for (const auto& [variant_margin, per_segment] : batch) {
      if (s >= per_segment.size()) continue;
      if (cached != nullptr) (*cached)[margin_key(variant_margin)] = clones(per_segment[s]);
      if (margin_key(variant_margin) == margin) wanted = &per_segment[s];
    }
    if (wanted == nullptr) continue;
    for (const auto& [p, segment_start] : occurrences[s]) {
      append(pending[p].model_findings, shifted(*wanted, pending[p], segment_start));
    }
  }
}

std::string mask_protected_values(std::string_view text, const ProtectedValueMatcher& approved_values) {
  CodePointText source(text);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges = safe_token_ranges(source);
  if (ranges.empty() && approved_values.empty()) return std::string(text);
  std::u32string characters = to_utf32(text);
  const auto approved = approved_values.ranges(std::u32string_view(characters));
  ranges.insert(ranges.end(), approved.begin(), approved.end());
  if (ranges.empty()) return std::string(text);
  const auto length = static_cast<std::int64_t>(characters.size());
  for (const auto& [start, end] : ranges) {
    for (std::int64_t i = std::max<std::int64_t>(start, 0); i < std::min(end, length); ++i) {
      if (characters[i] != U'\r' && characters[i] != U'\n') characters[i] = U' ';
    }
  }
  return to_utf8(characters);
}

std::vector<Entity> DetectorEnsemble::finish_residual(std::string_view text, std::string_view masked,
                                                      std::vector<Entity> findings) const {
  CodePointText source(text);
  std::u32string blanks;  // the masked text's code points, decoded for the first finding
  for (Entity& finding : findings) {
    // A finding that reaches into a masked token ends where the original characters end: repairing
    // it must not splice a new token into an old one, so that every round only replaces originals.
    if (blanks.empty()) blanks = to_utf32(masked);
    const auto blank = [&blanks](std::int64_t at) { return is_unicode_whitespace(blanks[static_cast<std::size_t>(at)]); };
    while (finding.start < finding.end && blank(finding.start)) ++finding.start;
    while (finding.end > finding.start && blank(finding.end - 1)) --finding.end;
    finding.text = source.substr(finding.start, finding.end);
  }
  std::erase_if(findings, [this](const Entity& finding) {
    return finding.start == finding.end || clinical_keep_.is_term(finding.text);
  });
  return findings;
}

std::vector<Entity> DetectorEnsemble::do_residual_detect(std::string_view text,
                                                         const ProtectedValueMatcher& approved_values,
                                                         const AllowedEntityTypes& allowed_entity_types) {
  return std::move(do_residual_detect_each({text}, {&approved_values}, allowed_entity_types).front());
}

std::vector<std::vector<Entity>> DetectorEnsemble::do_residual_detect_each(
    const std::vector<std::string_view>& texts, const std::vector<const ProtectedValueMatcher*>& approved_values,
    const AllowedEntityTypes& allowed_entity_types) {
  std::vector<std::string> masked;
  masked.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) masked.push_back(mask_protected_values(texts[i], *approved_values[i]));
  std::vector<std::vector<Entity>> findings =
      detect_whole(std::vector<std::string_view>(masked.begin(), masked.end()), nullptr, allowed_entity_types);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    findings[i] = finish_residual(texts[i], masked[i], std::move(findings[i]));
  }
  return findings;
}

std::vector<std::vector<Entity>> DetectorEnsemble::do_residual_detect_many(
    const std::vector<std::string>& texts, const ProtectedValueMatcher& approved_values,
    const AllowedEntityTypes& allowed_entity_types) {
  std::vector<std::string> masked;
  masked.reserve(texts.size());
  for (const std::string& text : texts) masked.push_back(mask_protected_values(text, approved_values));
  std::vector<std::vector<Entity>> batches =
      detect_many(masked, nullptr, INTEGRITY_MODEL_THRESHOLD_MARGIN, allowed_entity_types);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    batches[i] = finish_residual(texts[i], masked[i], std::move(batches[i]));
  }
  return batches;
}

Json DetectorEnsemble::routing_metrics() const {
  Json metrics = Json::object();
  // The model's reuse of earlier inferences reads as one more counter, in name order.
  std::map<std::string, std::int64_t, std::less<>> counters = counters_;
  if (model_detector_->reused_chunks() > 0) counters["onnx_reused_chunks"] = model_detector_->reused_chunks();
  for (const auto& [name, value] : counters) metrics[name] = value;
  metrics["model_runtime_loaded"] = model_detector_->runtime_loaded();
  metrics["model_cpu_threads"] = model_detector_->cpu_threads();
  metrics["model_load_count"] = model_detector_->load_count();
  metrics["onnx_inference_calls"] = model_detector_->inference_calls();
  metrics["onnx_inferred_surfaces"] = model_detector_->inferred_surfaces();
  return metrics;
}

void DetectorEnsemble::reset_routing_metrics() {
  counters_.clear();
  surface_cache_.clear();
  segment_cache_.clear();
  model_detector_->reset_statistics();
}

}  // namespace larkspan
