/*
 * Replaces detected entities in a text and files each replacement under a keyed hash of its
 * original. transform_text sorts and checks the spans, asks replacement_for for each one, then
 * splices the results into a new string. replacement_for shifts a DATE through shift_date_text,
 * which parses, moves and rewrites it, and falls back to a pseudonym; with recording on, the
 * result goes on to record_mapping. Derived forms and recently filed mappings sit in bounded
 * caches that are emptied whole when full. These caches and the two reused key buffers are changed
 * without locking, so replacements must not run concurrently on one object.
 */
#include "larkspan/project/pseudonymizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

namespace {

// The date forms, tried in this order. Each must match the whole trimmed value; a digit is any
// Unicode decimal digit and the suffix is any run without a line feed.
enum class DateStyle { ISO, CN, US, DICOM };
// Order matters, because shift_date_text stops at the first form that matches. "20240105" fails
// ISO and CN for want of a separator after four digits, fails US because a digit follows "20", and
// so reaches DICOM.
constexpr DateStyle DATE_PATTERNS[] = {DateStyle::ISO, DateStyle::CN, DateStyle::US, DateStyle::DICOM};

// What match_form read, kept so that write_date can rebuild the same style. The separator is 0 for
// forms without a free choice of one, and year_digits is 4 unless a US date had a short year.
struct DateMatch {
  DateStyle style;
  int year;
  int month;
  int day;
  int year_digits;
  char32_t separator;
  std::u32string suffix;
};

// A cursor over the trimmed value that reads fixed and bounded digit runs.
class DateReader {
 public:
  // Holds a reference, so the text must outlive the reader.
  explicit DateReader(const std::u32string& text) : text_(text) {}

  // Exactly `count` digits.
  std::optional<int> digits(std::size_t count) {
    // Fails without moving the cursor; a longer run is allowed and its remaining digits are left
    // unread.
    if (available_digits() < count) return std::nullopt;
    return take(count);
  }
  // One or two digits, as many as there are.
  std::optional<int> one_or_two_digits() {
    const std::size_t count = std::min<std::size_t>(available_digits(), 2);
    if (count == 0) return std::nullopt;
    return take(count);
  }
  std::size_t available_digits() const {
    std::size_t count = 0;
    while (position_ + count < text_.size() && digit_value(text_[position_ + count]) >= 0) ++count;
    return count;
  }
  bool literal(char32_t expected) {
    if (position_ >= text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }
  // Returns the character it found, so that the caller can demand the same one again between the
  // next two parts.
  std::optional<char32_t> one_of(std::u32string_view choices) {
    if (position_ >= text_.size() || choices.find(text_[position_]) == std::u32string_view::npos) return std::nullopt;
    return text_[position_++];
  }
  // The rest of the value, when it holds no line feed.
  std::optional<std::u32string> suffix() const {
    const std::u32string rest = text_.substr(position_);
    if (rest.find(U'\n') != std::u32string::npos) return std::nullopt;
    return rest;
  }

 private:
  // Gives -1 for anything but a decimal digit, which is how available_digits finds the end of a
  // run. A full-width "２" counts as 2.
  static int digit_value(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(static_cast<UChar32>(c))
                                                                         : -1;
  }
  // Does no bounds check: callers first make sure that `count` digits are there. With at most four
  // digits the value stays within 9999.
  int take(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + digit_value(text_[position_++]);
    return value;
  }

  const std::u32string& text_;
  std::size_t position_ = 0;
};

// Reads one form from the start of the value and returns nullopt as soon as a part is missing.
// Month and day are not range-checked here; calendar_date does that, so "13/05/2024" still matches
// US with month 13.
std::optional<DateMatch> match_form(DateStyle style, const std::u32string& value) {
  DateReader reader(value);
  DateMatch match{style, 0, 0, 0, 4, 0, {}};
  std::optional<int> year, month, day;
  switch (style) {
    case DateStyle::ISO: {
      year = reader.digits(4);
      const auto separator = year ? reader.one_of(U"-/.") : std::nullopt;
      if (!separator) return std::nullopt;
      match.separator = *separator;
      month = reader.one_or_two_digits();
      // The second separator must equal the first: "2024-01/05" is no ISO date.
      if (!month || !reader.literal(*separator)) return std::nullopt;
      day = reader.one_or_two_digits();
      break;
    }
    case DateStyle::CN: {
      year = reader.digits(4);
      if (!year || !reader.literal(U'年')) return std::nullopt;
      month = reader.one_or_two_digits();
      if (!month || !reader.literal(U'月')) return std::nullopt;
      day = reader.one_or_two_digits();
      // The closing 日 may be absent, yet write_date always writes it: with a shift of 0,
      // "2024年1月5" becomes "2024年01月05日".
      if (day) reader.literal(U'日');
      break;
    }
    case DateStyle::US: {
      month = reader.one_or_two_digits();
      const auto separator = month ? reader.one_of(U"-/") : std::nullopt;
      if (!separator) return std::nullopt;
      match.separator = *separator;
      day = reader.one_or_two_digits();
      if (!day || !reader.literal(*separator)) return std::nullopt;
      // Four digits are preferred, so "01/05/2024" is not taken as year 20 with "24" as suffix.
      // With fewer than four, two are read.
      match.year_digits = reader.available_digits() >= 4 ? 4 : 2;
      year = reader.digits(static_cast<std::size_t>(match.year_digits));
      break;
    }
    case DateStyle::DICOM:
      year = reader.digits(4);
      month = year ? reader.digits(2) : std::nullopt;
      day = month ? reader.digits(2) : std::nullopt;
      break;
  }
  auto suffix = reader.suffix();
  // The last number of each form is not checked in the switch, so a value that ends too early is
  // turned away here.
  if (!year || !month || !day || !suffix) return std::nullopt;
  match.year = *year;
  match.month = *month;
  match.day = *day;
  match.suffix = std::move(*suffix);
  // Two-digit years below 50 fall in the 2000s, the others in the 1900s: 49 gives 2049 and 50
  // gives 1950.
  if (match.year_digits == 2) match.year += match.year < 50 ? 2000 : 1900;
  return match;
}

// Refuses dates that do not exist, such as month 0 or 29 February 2023, before any day arithmetic
// is done on them.
std::optional<std::chrono::year_month_day> calendar_date(int year, int month, int day) {
  if (year < 1 || year > 9999) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Pads with zeros to at least `width`. Years are limited to 1 to 9999 before they get here, so the
// buffer has ample room.
std::string padded(int value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// Month and day always come out with two digits, even where the original had one: "2024-1-5" moved
// by 2 days becomes "2024-01-07".
std::string write_date(const DateMatch& match, const std::chrono::year_month_day& date) {
  const int year = static_cast<int>(date.year());
  const std::string month = padded(static_cast<int>(static_cast<unsigned>(date.month())), 2);
  const std::string day = padded(static_cast<int>(static_cast<unsigned>(date.day())), 2);
  const std::string separator = match.separator ? to_utf8(match.separator) : std::string();
  std::string out;
  switch (match.style) {
    case DateStyle::ISO: out = padded(year, 4) + separator + month + separator + day; break;
    case DateStyle::CN: out = padded(year, 4) + "年" + month + "月" + day + "日"; break;
    case DateStyle::US:
      out = month + separator + day + separator + (match.year_digits == 2 ? padded(year % 100, 2) : padded(year, 4));
      break;
    case DateStyle::DICOM: out = padded(year, 4) + month + day; break;
  }
  // The suffix follows unchanged, so a time of day survives: "2024-01-05 10:30" moved by 2 days
  // reads "2024-01-07 10:30".
  return out + to_utf8(match.suffix);
}

}  // namespace

std::optional<std::string> shift_date_text(std::string_view value, int shift_days) {
  const std::u32string trimmed = to_utf32(trim_whitespace(value));
  for (DateStyle style : DATE_PATTERNS) {
    const std::optional<DateMatch> match = match_form(style, trimmed);
    if (!match) continue;
    const auto date = calendar_date(match->year, match->month, match->day);
    // A matched but impossible date ends the search; replacement_for then gives it a pseudonym.
    if (!date) return std::nullopt;
    // Counting in days since an epoch lets the calendar handle month ends and leap years:
    // 2024-02-28 plus 2 days is 2024-03-01.
    const std::chrono::year_month_day shifted{std::chrono::sys_days(*date) + std::chrono::days(shift_days)};
    const int year = static_cast<int>(shifted.year());
    if (year < 1 || year > 9999) return std::nullopt;
    return write_date(*match, shifted);
  }
  return std::nullopt;
}

namespace {

// Expects an identity that is already normalised, so that value_forms can share one normalisation
// between pseudonym and hash. Without the zero byte, type "AB" with "C" and type "A" with "BC"
// would give the same message.
std::string identity_hash(const TraceFactory& trace_factory, EntityType entity_type, std::string_view identity) {
  std::string message(to_string(entity_type));
  message.push_back('\0');
  message += identity;
  const Sha256Digest digest = hmac_sha256(trace_factory.project_key(), message);
  return to_hex(digest);
}

}  // namespace

std::string original_value_hash(const TraceFactory& trace_factory, EntityType entity_type, std::string_view original) {
  return identity_hash(trace_factory, entity_type, normalize_identity(original));
}

ValueForms value_forms(const TraceFactory& trace_factory, EntityType entity_type, std::string_view original) {
  const std::string identity = normalize_identity(original);
  return {trace_factory.pseudonym_of_identity(entity_type, identity),
          identity_hash(trace_factory, entity_type, identity)};
}

CaseForms case_forms(const TraceFactory& trace_factory, std::string_view case_key) {
  const std::string identity = normalize_identity(case_key);
  return {trace_factory.case_id_of_identity(identity), trace_factory.date_shift_days_of_identity(identity)};
}

Pseudonymizer::Pseudonymizer(const TraceFactory& trace_factory, EncryptedTraceVault& vault,
                             MappingJournal* mapping_journal)
    : trace_factory_(trace_factory), vault_(vault), mapping_journal_(mapping_journal) {}

std::string Pseudonymizer::_original_hash(EntityType entity_type, std::string_view original) const {
  return original_value_hash(trace_factory_, entity_type, original);
}

// Derives the shift on each call, without the case cache, which a const method could not fill.
std::optional<std::string> Pseudonymizer::_shift_date(std::string_view value, std::string_view case_key) const {
  return shift_date_text(value, trace_factory_.date_shift_days(case_key));
}

// The key holds the original as written, so two spellings of one identity take two entries with
// equal forms. The returned reference dies when a later call empties the map, so callers copy what
// they need at once.
const ValueForms& Pseudonymizer::remembered_value(EntityType entity_type, std::string_view original) {
  value_key_.assign(to_string(entity_type));
  value_key_.push_back('\0');
  value_key_.append(original);
  if (const auto known = values_.find(value_key_); known != values_.end()) return known->second;
  // Emptied before the insertion, so that the entry being returned survives.
  if (values_.size() >= REMEMBERED_VALUES) values_.clear();
  return values_.emplace(value_key_, value_forms(trace_factory_, entity_type, original)).first->second;
}

const CaseForms& Pseudonymizer::remembered_case(std::string_view case_key) {
  const auto known = cases_.find(std::string(case_key));
  if (known != cases_.end()) return known->second;
  if (cases_.size() >= REMEMBERED_CASES) cases_.clear();
  return cases_.emplace(std::string(case_key), case_forms(trace_factory_, case_key)).first->second;
}

// Overwrites forms already held for the key. A full map is emptied first, even if the key was in
// it.
void Pseudonymizer::remember_case(std::string_view case_key, CaseForms forms) {
  if (cases_.size() >= REMEMBERED_CASES) cases_.clear();
  cases_.insert_or_assign(std::string(case_key), std::move(forms));
}

std::string Pseudonymizer::replacement_for(const Entity& entity, std::string_view case_key, bool record,
                                           const ValueForms* forms) {
  // An empty pseudonym means the forms were not computed ahead; from here on that is the same as
  // having none, and they are derived through the cache.
  if (forms != nullptr && forms->pseudonym.empty()) forms = nullptr;
  std::optional<std::string> replacement;
  if (entity.entity_type == EntityType::DATE) {
    replacement = shift_date_text(entity.text, remembered_case(case_key).shift_days);
  }
  if (!replacement) {
    replacement = forms != nullptr ? forms->pseudonym : remembered_value(entity.entity_type, entity.text).pseudonym;
  }
  if (record) record_mapping(entity.entity_type, entity.text, *replacement, case_key, forms);
  return *replacement;
}

void Pseudonymizer::record_mapping(EntityType entity_type, std::string_view original, std::string_view replacement,
                                   std::string_view case_key, const ValueForms* forms) {
  if (mapping_journal_ == nullptr) return;
  // Each part is preceded by its length, so different splits cannot collide: "ab" and "c" give
  // "2:ab1:c", while "a" and "bc" give "1:a2:bc". The case key takes part because the same date
  // pair under another case carries another case identifier.
  recorded_key_.assign(to_string(entity_type));
  for (const std::string_view part : {original, replacement, case_key}) {
    recorded_key_ += std::to_string(part.size());
    recorded_key_.push_back(':');
    recorded_key_ += part;
  }
  if (recently_recorded_.contains(recorded_key_)) return;
  const std::string case_id =
      entity_type == EntityType::DATE && !case_key.empty() ? remembered_case(case_key).case_id : std::string();
  if (forms != nullptr && !forms->pseudonym.empty()) {
    mapping_journal_->record(entity_type, forms->original_hash, original, replacement, case_id);
  } else {
    // Uses value_key_ as its buffer, not recorded_key_, which must stay intact until the insertion
    // below.
    const std::string original_hash = remembered_value(entity_type, original).original_hash;
    mapping_journal_->record(entity_type, original_hash, original, replacement, case_id);
  }
  if (recently_recorded_.size() >= RECENTLY_RECORDED_ITEMS) recently_recorded_.clear();
  // Remembered only after the journal took the record; if that throws, a later attempt files it
  // again.
  recently_recorded_.insert(recorded_key_);
}

void Pseudonymizer::record_custom_mapping(EntityType entity_type, std::string_view original,
                                          std::string_view replacement) {
  // The vault and the journal keep one row for each pair too; the instances of a series repeat
  // their study, series and frame-of-reference UIDs.
  recorded_key_.assign("custom:");
  // The "custom:" prefix keeps these keys apart from those of record_mapping, which share the set
  // but never reach the vault. Without it, a pair filed there could suppress the vault write here.
  recorded_key_ += to_string(entity_type);
  for (const std::string_view part : {original, replacement}) {
    recorded_key_ += std::to_string(part.size());
    recorded_key_.push_back(':');
    recorded_key_ += part;
  }
  if (recently_recorded_.contains(recorded_key_)) return;
  const std::string hash = _original_hash(entity_type, original);
  vault_.record_mapping(entity_type, hash, original, replacement);
  if (mapping_journal_ != nullptr) mapping_journal_->record(entity_type, hash, original, replacement, "");
  if (recently_recorded_.size() >= RECENTLY_RECORDED_ITEMS) recently_recorded_.clear();
  recently_recorded_.insert(recorded_key_);
}

// All spans are checked before the first replacement is made, so a bad span throws with nothing
// recorded. In "Ann saw Bob" with spans 0 to 3 and 8 to 11, Bob is replaced and journaled first,
// then the output is joined from left to right.
Pseudonymizer::TransformedText Pseudonymizer::transform_text(std::string_view text, std::vector<Entity> entities,
                                                             std::string_view case_key,
                                                             const std::vector<ValueForms>* forms) {
  // Offsets count code points, so slicing is done on UTF-32 rather than on UTF-8 bytes.
  const std::u32string source = to_utf32(text);
  const auto length = static_cast<std::int64_t>(source.size());
  // Stable, so entities with equal offsets keep their given order.
  std::vector<std::size_t> order(entities.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than entities, because forms[i] belongs to the entity at its given
  // position i. Comparing the end too puts an empty span before a longer one with the same start
  // in the ascending pass, so the pair does not count as overlapping.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(entities[a].start, entities[a].end) > std::tie(entities[b].start, entities[b].end);
  });
  // Ascending, so each span must begin at or after the end of the one before it.
  std::int64_t previous_end = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Entity& entity = entities[*it];
    if (entity.start < 0 || entity.end < entity.start || entity.end > length) {
      throw std::invalid_argument("entity offsets lie outside the text");
    }
    // Touching spans such as 0 to 3 and 3 to 5 pass; 0 to 4 and 3 to 6 do not, since 3 is less
    // than 4.
    if (entity.start < previous_end) throw std::invalid_argument("entities overlap");
    previous_end = entity.end;
  }

  // Replacements are made from the end backwards so that the journal records in that order.
  for (std::size_t index : order) {
    const ValueForms* ahead = forms != nullptr && index < forms->size() ? &(*forms)[index] : nullptr;
    entities[index].replacement = replacement_for(entities[index], case_key, true, ahead);
  }

  TransformedText out;
  std::int64_t cursor = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Entity& entity = entities[*it];
    out.text += to_utf8(std::u32string_view(source).substr(static_cast<std::size_t>(cursor),
                                                           static_cast<std::size_t>(entity.start - cursor)));
    out.text += *entity.replacement;
    // Taken before the entity is moved into the output.
    cursor = entity.end;
    out.entities.push_back(std::move(entity));
  }
  // Adds the text after the last span, or the whole text when there are no entities.
  out.text += to_utf8(std::u32string_view(source).substr(static_cast<std::size_t>(cursor)));
  return out;
}

}  // namespace larkspan
