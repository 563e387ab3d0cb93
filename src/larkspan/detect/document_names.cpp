#include "larkspan/detect/document_names.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <unicode/uchar.h>

#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/rule_pack.hpp"

namespace larkspan {

namespace {

constexpr double RECURRENCE_CONFIDENCE = 0.8;
constexpr double SPEAKER_CONFIDENCE = 0.75;
constexpr double MODEL_CONFIDENCE_TO_FOLLOW = 0.9;
constexpr double MODEL_CONFIDENCE_TO_FOLLOW_HAN = 0.95;
// Codes followed through one document, the first found: a registry export names thousands.
constexpr std::size_t MAX_DOCUMENT_CODES = 4096;

bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

bool is_latin_letter(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  return (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == 0x3000; }

// The last character of a form's field or a heading ("主诉", "住址", "血压", "出院诊断"): a
// conversation's speaker is a name, which rarely ends so.
bool is_label_ending(char32_t c) {
  static const std::u32string ENDINGS =
      U"史断诉号名别龄期间址话注果见议量压温率项查药式型类级况状征物者属员科室院床单表数值码称源因据题容示"
      U"划估施录嘱案法验检析论疗术诊籍业历贯性由限则次剂位点度求目计结部序程理班护医师任长士夫人区"
      U"栏框处置方案签字";
  return ENDINGS.find(c) != std::u32string::npos;
}

// First characters of a sentence or a heading before a colon ("我觉得：", "另外：", "注意："), never
// of a speaker's name.
bool is_sentence_start(char32_t c) {
  static const std::u32string STARTS = U"我你他她它这那请如若因但并另注备总其根按为在将已未是有无非不对每各本该此";
  return STARTS.find(c) != std::u32string::npos;
}

// Relatives as a family chat names its members ("大姐 07:02", "三叔：下周谁去陪？").
bool is_kinship_word(std::u32string_view word) {
  static const std::set<std::u32string, std::less<>> WORDS = {
      U"爸爸", U"妈妈", U"老爸", U"老妈", U"爷爷", U"奶奶", U"外公", U"外婆", U"姥姥", U"姥爷", U"大姐", U"二姐",
      U"三姐", U"小姐", U"大哥", U"二哥", U"三哥", U"大嫂", U"二嫂", U"弟弟", U"妹妹", U"哥哥", U"姐姐", U"姑姑",
      U"姑妈", U"舅舅", U"舅妈", U"叔叔", U"阿姨", U"婶婶", U"大伯", U"二叔", U"三叔", U"小叔", U"小姨", U"大姨",
      U"老公", U"老婆", U"儿子", U"女儿", U"女婿", U"儿媳", U"孙子", U"孙女", U"表哥", U"表姐", U"表妹", U"表弟",
      U"堂哥", U"堂姐", U"大舅", U"二舅", U"小舅", U"姨妈", U"嫂子", U"姐夫", U"妹夫"};
  return WORDS.contains(word);
}

// Roles a dialogue or a form writes before a colon ("医生：", "家属："): nobody's name.
bool is_role_word(std::u32string_view word) {
  static const std::set<std::u32string, std::less<>> WORDS = {
      U"医生", U"护士", U"患者", U"病人", U"家属", U"医师", U"主任", U"老师", U"大夫", U"本人", U"客服", U"助理",
      U"群主", U"管理员", U"护士长", U"主治", U"值班", U"患儿", U"陪护", U"陪诊", U"患方", U"医方", U"记者", U"编辑",
      U"主持人", U"嘉宾", U"专家", U"网友", U"群友", U"楼主", U"作者", U"系统", U"消息", U"提醒", U"通知", U"公告"};
  return WORDS.contains(word);
}

// Days of the week begin with a surname character (周五, 周末) and the model takes them for names.
bool is_weekday_word(std::u32string_view word) {
  return word.size() == 2 && (word.front() == U'周' || word.front() == U'礼') &&
         std::u32string_view(U"一二三四五六日天末拜").find(word.back()) != std::u32string_view::npos;
}

bool is_cn_name_excluded(std::u32string_view word, const ClinicalKeep& keep) {
  const std::string text = to_utf8(word);
  return is_weekday_word(word) || word.starts_with(U"星期") || CN_NAME_EXCLUSIONS.contains(text) || keep.is_term(text);
}

bool is_label_like(std::u32string_view word, const ClinicalKeep& keep) {
  if (is_kinship_word(word)) return false;
  return is_role_word(word) || is_label_ending(word.back()) || is_sentence_start(word.front()) ||
         is_cn_name_excluded(word, keep);
}

// A speaker that reads as somebody: a surname first, 小/老/阿 before a character, a relative, or a
// name the document already gave.
bool is_name_shaped(std::u32string_view word, const std::map<std::u32string, EntityType, std::less<>>& known) {
  if (known.contains(word) || is_kinship_word(word)) return true;
  if (word.size() >= 2 && is_cn_compound_surname(to_utf8(word.substr(0, 2)))) return true;
  if (COMMON_CN_SURNAMES.contains(word.front())) return true;
  return word.size() == 2 && (word.front() == U'小' || word.front() == U'老' || word.front() == U'阿') &&
         !is_cn_familiar_word(to_utf8(word));
}

// A message rather than a field's value: a question or an exclamation, a mention, an emoji, or a
// particle of speech ("要空腹吗", "收到~", "好的 辛苦了").
bool reads_as_speech(std::u32string_view message) {
  static const std::u32string MARKS = U"？?！!~～@吗呢吧啊呀哦哈嗯噢";
  for (const char32_t c : message) {
    if (MARKS.find(c) != std::u32string::npos || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF)) {
      return true;
    }
  }
  return message.find(U"好的") != std::u32string_view::npos || message.find(U"收到") != std::u32string_view::npos ||
         message.find(U"谢谢") != std::u32string_view::npos || message.find(U"辛苦") != std::u32string_view::npos;
}

struct Speaker {
  std::size_t text;
  std::int64_t start;
  std::int64_t end;
  std::u32string word;
  bool own_line;  // alone on its line with the time, before the message
  bool latin;
};

// A time of day ("07:02", "7:02:15") at `at`; its end, or nullopt.
std::optional<std::size_t> time_at(const std::u32string& line, std::size_t at) {
  const auto two_digits = [&](std::size_t i) {
    return i + 1 < line.size() && is_ascii_digit(line[i]) && is_ascii_digit(line[i + 1]);
  };
  std::size_t i = at;
  while (i < line.size() && i - at < 2 && is_ascii_digit(line[i])) ++i;
  if (i == at || i >= line.size() || line[i] != U':' || !two_digits(i + 1)) return std::nullopt;
  i += 3;
  if (i < line.size() && line[i] == U':' && two_digits(i + 1)) i += 3;
  if (i < line.size() && is_ascii_digit(line[i])) return std::nullopt;
  return i;
}

// Where a chat line's speaker starts, after white space and a time stamp with or without its
// date ("10:02 ", "[12/03/2026, 08:14] ", "12/03/2026, 09:02 - ", "2024-03-05 10:02:11 "); nullopt
// when a stamp begins but does not end so.
std::optional<std::size_t> after_time_stamp(const std::u32string& line) {
  std::size_t i = 0;
  while (i < line.size() && i < 2 && is_blank(line[i])) ++i;
  const bool bracket = i < line.size() && line[i] == U'[';
  if (bracket) ++i;
  if (i >= line.size() || !is_ascii_digit(line[i])) return bracket ? std::nullopt : std::optional<std::size_t>(i);
  std::optional<std::size_t> end = time_at(line, i);
  if (!end) {
    std::size_t j = i;
    while (j < line.size() && (is_ascii_digit(line[j]) || line[j] == U'-' || line[j] == U'/' || line[j] == U'.')) ++j;
    if (j < line.size() && line[j] == U',') ++j;
    if (j < line.size() && line[j] == U' ') ++j;
    end = time_at(line, j);
  }
  if (!end) return std::nullopt;
  i = *end;
  // "08:14 PM", "8:14pm"
  std::size_t k = i < line.size() && line[i] == U' ' ? i + 1 : i;
  if (k + 1 < line.size() && (line[k] == U'A' || line[k] == U'P' || line[k] == U'a' || line[k] == U'p') &&
      (line[k + 1] == U'M' || line[k + 1] == U'm')) {
    i = k + 2;
  }
  if (bracket) {
    if (i >= line.size() || line[i] != U']') return std::nullopt;
    ++i;
  } else if (i + 1 < line.size() && line[i] == U' ' && line[i + 1] == U'-') {
    i += 2;
  }
  if (i >= line.size() || !is_blank(line[i])) return std::nullopt;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// The speaker a chat line starts with: "文静：在吃", "10:02 文静：在吃", or a line of its own before
// the message ("大姐 07:02"), two to four Chinese characters; or one to three capitalised Latin
// words before a colon ("[12/03/2026, 08:14] Sue Parker: mum had a bad night", "Jenna: bed 4?").
std::optional<Speaker> speaker_of(const std::u32string& line, std::size_t index) {
  const std::optional<std::size_t> from = after_time_stamp(line);
  if (!from) return std::nullopt;
  std::size_t i = *from;
  const std::size_t start = i;
  if (i < line.size() && is_han(line[i])) {
    while (i < line.size() && is_han(line[i]) && i - start <= 4) ++i;
    const std::size_t length = i - start;
    if (length < 2 || length > 4) return std::nullopt;
    const std::size_t end = i;
    if (i < line.size() && line[i] == U' ') ++i;
    bool speaker = i < line.size() && (line[i] == U':' || line[i] == U'：');
    const bool colon = speaker;
    if (!speaker && i > end) {
      // "大姐 07:02" on a line of its own.
      std::size_t j = i;
      while (j < line.size() && is_blank(line[j])) ++j;
      if (const std::optional<std::size_t> time_end = time_at(line, j)) {
        std::size_t k = *time_end;
        while (k < line.size() && is_blank(line[k])) ++k;
        speaker = k == line.size();
      }
    }
    if (!speaker) return std::nullopt;
    return Speaker{index, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), line.substr(start, length),
                   !colon, false};
  }
  std::size_t words = 0;
  std::size_t end = i;
  while (i < line.size() && words < 3 && line[i] >= U'A' && line[i] <= U'Z') {
    std::size_t j = i + 1;
    while (j < line.size() && (is_latin_letter(line[j]) || line[j] == U'\'' || line[j] == U'\u2019' || line[j] == U'-')) ++j;
    if (j - i < 2) return std::nullopt;
    ++words;
    end = j;
    i = j;
    if (i + 1 < line.size() && line[i] == U' ' && line[i + 1] >= U'A' && line[i + 1] <= U'Z') ++i;
  }
  if (words == 0 || end >= line.size() || line[end] != U':') return std::nullopt;
  // "Note: 12:30" is a heading's time, "http://" an address.
  if (end + 1 < line.size() && line[end + 1] == U'/') return std::nullopt;
  return Speaker{index, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), line.substr(start, end - start),
                 false, true};
}

// Titles and credentials that stand beside a name, case-folded.
bool is_title_word(std::string_view folded) {
  static const std::set<std::string, std::less<>> TITLES = {"dr", "mr", "mrs", "ms", "miss", "mx", "md", "rn",
                                                           "lpn", "np", "pa", "phd", "prof", "sir", "dame"};
  return TITLES.contains(folded);
}

// A Latin speaker is a label ("Plan:", "Chief Complaint:", "BP:") unless a word of it is no ordinary
// English, title or clinical term.
bool is_latin_label(std::u32string_view speaker, const EnglishLexicon& lexicon, const ClinicalKeep& keep) {
  std::size_t i = 0;
  while (i < speaker.size()) {
    std::size_t j = i;
    while (j < speaker.size() && speaker[j] != U' ') ++j;
    const std::string word = to_utf8(speaker.substr(i, j - i));
    const std::string folded = EnglishLexicon::folded(word);
    const bool vowel = folded.find_first_of("aeiouy") != std::string::npos;
    if (folded.size() >= 3 && vowel && !lexicon.is_common(folded) && !lexicon.is_not_a_name(folded) &&
        !is_title_word(folded) && !keep.is_term(word)) {
      return false;
    }
    i = j + 1;
  }
  return true;
}

// A name's Latin words ("Dr", "Rachel", "Feldstein" of "Dr. Rachel Feldstein"), inner apostrophes
// and hyphens kept.
std::vector<std::u32string> latin_words_of(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_latin_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (is_latin_letter(text[j]) ||
                               ((text[j] == U'\'' || text[j] == U'\u2019' || text[j] == U'-') && j + 1 < text.size() &&
                                is_latin_letter(text[j + 1]) && j > i))) {
      ++j;
    }
    words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

bool is_title_before(const std::u32string& line, std::int64_t start) {
  std::int64_t end = start;
  while (end > 0 && (line[static_cast<std::size_t>(end - 1)] == U' ' || line[static_cast<std::size_t>(end - 1)] == U'.')) {
    --end;
  }
  std::int64_t first = end;
  while (first > 0 && is_latin_letter(line[static_cast<std::size_t>(first - 1)])) --first;
  if (first == end) return false;
  static const std::set<std::string, std::less<>> TITLES = {"dr", "mr", "mrs", "ms", "miss", "mx", "prof", "doctor", "nurse",
                                                           "sister", "officer"};
  return TITLES.contains(case_fold(to_utf8(std::u32string_view(line).substr(static_cast<std::size_t>(first),
                                                                             static_cast<std::size_t>(end - first)))));
}

// The model also calls surgical words, devices and places names ("buccal mucosa", "Kitner",
// 安全核 of 安全核查表), and following one through a document multiplies the harm: its names are
// followed only when it is sure of them and they read as names beyond its word: a whole Chinese
// name with its surname, or capitalised Latin words that are a full name or stand after a title.
bool model_name_to_follow(const std::u32string& line, const Entity& finding, std::u32string_view name,
                          const EnglishLexicon& lexicon) {
  if (finding.confidence < MODEL_CONFIDENCE_TO_FOLLOW) return false;
  if (std::any_of(name.begin(), name.end(), [](char32_t c) { return is_han(c); })) {
    return finding.confidence >= MODEL_CONFIDENCE_TO_FOLLOW_HAN && name.size() >= 3 &&
           validate_cn_person_name(to_utf8(name));
  }
  const std::vector<std::u32string> words = latin_words_of(name);
  if (words.empty() || !std::all_of(words.begin(), words.end(), [](const std::u32string& word) {
        return u_isupper(static_cast<UChar32>(word.front()));
      })) {
    return false;
  }
  if (words.size() >= 2) {
    return std::none_of(words.begin(), words.end(), [&](const std::u32string& word) {
      return lexicon.is_common(EnglishLexicon::folded(to_utf8(word)));
    });
  }
  return is_title_before(line, finding.start);
}

// Procedures, findings and conditions by their endings ("Gastrostomy", "arthroplasty"), which no
// list of ordinary words holds in full.
bool has_clinical_ending(std::string_view folded) {
  static constexpr std::string_view ENDINGS[] = {"ostomy", "otomy",  "ectomy", "plasty", "scopy", "graphy", "gram",
                                                 "itis",   "osis",   "emia",   "algia",  "pathy", "trophy", "plegia",
                                                 "rrhea",  "rrhoea", "cele",   "lysis",  "penia", "megaly", "ectasis"};
  return std::any_of(std::begin(ENDINGS), std::end(ENDINGS), [&](std::string_view ending) {
    return folded.size() > ending.size() + 2 && folded.ends_with(ending);
  });
}

// A letter's or a message's closing on a line of its own ("thanks", "Kind regards,", "Ngā mihi,",
// "此致敬礼"): the next line is signed.
bool is_closing_line(std::u32string_view line) {
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && (is_blank(line[first]) || line[first] == U'-')) ++first;
  while (last > first && (is_blank(line[last - 1]) || std::u32string_view(U",.!~，。！").find(line[last - 1]) !=
                                                            std::u32string_view::npos)) {
    --last;
  }
  if (last - first > 24) return false;
  static const std::set<std::string, std::less<>> CLOSINGS = {
      "thanks", "thank you", "thanks so much", "thanks again", "many thanks", "thx", "ty", "tks", "cheers", "regards",
      "kind regards", "best regards", "warm regards", "best", "best wishes", "all the best", "sincerely",
      "yours sincerely", "sincerely yours", "yours faithfully", "yours truly", "respectfully", "love", "take care",
      "ngā mihi", "nga mihi", "with thanks", "warmly", "此致敬礼", "此致 敬礼", "敬礼", "谢谢", "顺祝商祺"};
  return CLOSINGS.contains(case_fold(to_utf8(line.substr(first, last - first))));
}

// The name a signed line starts with ("sam", "Bea", "Orla Kinsella, MSc"): one to three words of
// letters before a comma, a credential or the line's end, or two to four Chinese characters alone.
std::optional<std::pair<std::int64_t, std::int64_t>> signed_name(std::u32string_view line) {
  std::size_t first = 0;
  while (first < line.size() && (is_blank(line[first]) || line[first] == U'-' || line[first] == U'—')) ++first;
  if (first < line.size() && is_han(line[first])) {
    std::size_t end = first;
    while (end < line.size() && is_han(line[end])) ++end;
    std::size_t rest = end;
    while (rest < line.size() && is_blank(line[rest])) ++rest;
    if (end - first < 2 || end - first > 4 || rest != line.size()) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(first), static_cast<std::int64_t>(end));
  }
  static const std::set<std::string, std::less<>> NOT_SIGNERS = {
      "team", "staff", "nurses", "nursing", "clinic", "office", "reception", "department", "unit", "ward", "desk",
      "admin", "service", "services", "practice", "pharmacy", "the", "and", "all", "everyone", "us", "me", "family",
      "from", "my", "sent", "for", "of", "to", "with", "on", "behalf", "your", "our", "you", "again", "so", "much"};
  std::size_t end = first;
  std::size_t words = 0;
  std::size_t at = first;
  while (at < line.size() && words < 4) {
    std::size_t word_end = at;
    while (word_end < line.size() && (is_latin_letter(line[word_end]) || line[word_end] == U'\'' ||
                                      line[word_end] == U'-' || line[word_end] == U'.')) {
      ++word_end;
    }
    if (word_end == at) break;
    const std::string folded = case_fold(to_utf8(line.substr(at, word_end - at)));
    std::string bare = folded;
    std::erase(bare, '.');
    if (is_title_word(bare) && words > 0) break;  // "Sam RN": the credential stays outside
    if (NOT_SIGNERS.contains(bare) || !std::any_of(bare.begin(), bare.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      return std::nullopt;
    }
    ++words;
    end = word_end;
    at = word_end;
    if (at < line.size() && line[at] == U' ' && at + 1 < line.size() && is_latin_letter(line[at + 1])) {
      ++at;
      continue;
    }
    break;
  }
  if (words == 0 || words > 3) return std::nullopt;
  // What follows the name: nothing, or a comma, a slash or white space before credentials.
  if (end < line.size() && !(line[end] == U',' || line[end] == U'/' || is_blank(line[end]))) return std::nullopt;
  while (end > first && line[end - 1] == U'.') --end;
  return std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(first), static_cast<std::int64_t>(end));
}

// A word that is a word of its own, not part of an address, a handle or a code ("dr.chen@…",
// "wang.fang88", "chen_li", "x7chen").
bool stands_alone(const std::u32string& line, std::int64_t start, std::int64_t end) {
  const auto glue = [](char32_t c) { return c == U'@' || c == U'_' || c == U'/' || c == U'\\' || is_ascii_digit(c); };
  if (start > 0) {
    const char32_t before = line[static_cast<std::size_t>(start - 1)];
    if (glue(before) || before == U'.' || before == U'-') return false;
  }
  if (end < static_cast<std::int64_t>(line.size())) {
    const char32_t after = line[static_cast<std::size_t>(end)];
    if (glue(after)) return false;
    if ((after == U'.' || after == U'-') && end + 1 < static_cast<std::int64_t>(line.size())) {
      const char32_t next = line[static_cast<std::size_t>(end + 1)];
      if (is_latin_letter(next) || is_ascii_digit(next)) return false;
    }
  }
  return true;
}

// Record numbers, accounts, licences and identity numbers: a code of five characters or more
// with four digits at least, no space in it.
bool is_code_type(EntityType type) {
  return type == EntityType::PATIENT_ID || type == EntityType::ACCOUNT || type == EntityType::GOVERNMENT_ID ||
         type == EntityType::PASSPORT || type == EntityType::LICENSE || type == EntityType::DEVICE_ID;
}

bool is_code_worth_following(std::string_view value) {
  if (value.size() < 5 || value.size() > 64) return false;
  std::size_t digits = 0;
  for (const char c : value) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && c != '-' && c != '/' && c != '_' && c != '.' && c != '#') return false;
    if (c >= '0' && c <= '9') ++digits;
  }
  return digits >= 4;
}

bool is_ascii_alnum(char32_t c) { return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

using Interval = std::pair<std::int64_t, std::int64_t>;

bool overlaps(const std::vector<Interval>& taken, std::int64_t start, std::int64_t end) {
  return std::any_of(taken.begin(), taken.end(),
                     [&](const Interval& span) { return span.first < end && start < span.second; });
}

Entity found(EntityType type, std::int64_t start, std::int64_t end, std::u32string_view text, double confidence,
             const char* rule_id) {
  static const std::string detector_name = "document";
  return Entity{type, start, end, to_utf8(text), confidence, Severity::HIGH, detector_name, InternedString(rule_id)};
}

}  // namespace

void DocumentNames::remember_han(std::u32string_view name, EntityType type) {
  if (!han_names_.emplace(std::u32string(name), type).second) return;
  han_starts_.insert(name.front());
  longest_han_ = std::max(longest_han_, static_cast<std::int64_t>(name.size()));
}

void DocumentNames::remember_latin(std::map<std::string, EntityType, std::less<>>& words, const std::string& word,
                                   EntityType type) {
  if (!words.emplace(word, type).second) return;
  latin_starts_.insert(static_cast<char32_t>(u_tolower(static_cast<UChar32>(to_utf32(word).front()))));
  shortest_latin_ = std::min(shortest_latin_, word.size());
  longest_latin_ = std::max(longest_latin_, word.size());
}

void DocumentNames::learn(std::u32string_view name, EntityType type, const EnglishLexicon& lexicon,
                          const ClinicalKeep& keep) {
  std::size_t first = 0;
  std::size_t last = name.size();
  while (first < last && !is_han(name[first]) && !is_latin_letter(name[first])) ++first;
  while (last > first && !is_han(name[last - 1]) && !is_latin_letter(name[last - 1])) --last;
  const std::u32string_view core = name.substr(first, last - first);
  if (core.empty()) return;
  const bool han = std::all_of(core.begin(), core.end(), [](char32_t c) { return is_han(c) || c == U'·'; });
  if (han) {
    const bool dotted = core.find(U'·') != std::u32string_view::npos;
    if (core.size() < 2 || core.size() > (dotted ? 16 : 4) || is_cn_name_excluded(core, keep)) return;
    remember_han(core, type);
    return;
  }
  const std::vector<std::u32string> words = latin_words_of(core);
  // A full name's initials ("KP = Kimberly Pettigrew", then "| KP" in a table's column) stand for
  // it in the same document; those that spell a word or a clinical abbreviation do not.
  std::vector<std::u32string> named;
  for (const std::u32string& word : words) {
    if (!is_title_word(EnglishLexicon::folded(to_utf8(word)))) named.push_back(word);
  }
  if (named.size() >= 2 && named.size() <= 3 &&
      std::all_of(named.begin(), named.end(), [](const std::u32string& word) {
        return word.size() >= 2 && u_isupper(static_cast<UChar32>(word.front())) && u_islower(static_cast<UChar32>(word[1]));
      })) {
    std::u32string initials;
    for (const std::u32string& word : named) initials.push_back(word.front());
    const std::string text = to_utf8(initials);
    if (std::all_of(initials.begin(), initials.end(), [](char32_t c) { return c >= U'A' && c <= U'Z'; }) &&
        !lexicon.is_common(EnglishLexicon::folded(text)) && !keep.is_term(text) && !keep.is_value_term(text)) {
      remember_latin(initials_, text, type);
    }
  }
  for (const std::u32string& word : words) {
    if (word.size() < 3) continue;
    const std::string text = to_utf8(word);
    const bool capitals_only = std::none_of(word.begin(), word.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; });
    // Initials in capitals ("RKS") stand for too much else to follow through a document.
    if (capitals_only && word.size() <= 3) continue;
    const std::string folded = EnglishLexicon::folded(text);
    if (folded.size() < 3 || is_title_word(folded) || lexicon.is_common(folded) || lexicon.is_not_a_name(folded) ||
        has_clinical_ending(folded) || keep.is_term(text)) {
      continue;
    }
    remember_latin(latin_words_, folded, type);
  }
}

std::vector<std::vector<Entity>> DocumentNames::extend(const std::vector<std::string_view>& texts,
                                                       const std::vector<std::vector<Entity>>& findings,
                                                       const EnglishLexicon& lexicon, const ClinicalKeep& keep,
                                                       bool follow_names) {
  if (findings.size() != texts.size()) throw std::invalid_argument("findings and texts must have the same length");
  std::vector<std::vector<Entity>> added(texts.size());
  std::vector<std::optional<std::u32string>> lines(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      lines[i] = to_utf32(texts[i]);
    } catch (const std::invalid_argument&) {
      // A malformed text is refused by detection itself; nothing is added to it.
    }
  }
  for (std::size_t i = 0; follow_names && i < texts.size(); ++i) {
    if (!lines[i]) continue;
    for (const Entity& finding : findings[i]) {
      if (finding.entity_type != EntityType::PERSON && finding.entity_type != EntityType::PROVIDER) continue;
      if (finding.start < 0 || finding.end > static_cast<std::int64_t>(lines[i]->size()) || finding.end <= finding.start) {
        continue;
      }
      const std::u32string_view name = std::u32string_view(*lines[i]).substr(
          static_cast<std::size_t>(finding.start), static_cast<std::size_t>(finding.end - finding.start));
      if (finding.detector == "onnx-pii" && !model_name_to_follow(*lines[i], finding, name, lexicon)) continue;
      learn(name, finding.entity_type, lexicon, keep);
    }
  }

  std::vector<std::vector<Interval>> taken(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const Entity& finding : findings[i]) taken[i].emplace_back(finding.start, finding.end);
  }

  // Speakers: a block reads as a chat when several lines start with speakers, one speaks twice,
  // and most of them read as people. A form's labels ("过敏：", "既往：") are neither.
  std::vector<Speaker> speakers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!lines[i]) continue;
    if (std::optional<Speaker> speaker = speaker_of(*lines[i], i)) {
      const bool label =
          speaker->latin ? is_latin_label(speaker->word, lexicon, keep) : is_label_like(speaker->word, keep);
      if (!label) speakers.push_back(std::move(*speaker));
    }
  }
  std::map<std::u32string, int> turns;
  for (const Speaker& speaker : speakers) ++turns[speaker.word];
  int most = 0;
  std::size_t name_shaped = 0;
  for (const auto& [word, count] : turns) {
    most = std::max(most, count);
    if (!is_han(word.front()) || is_name_shaped(word, han_names_)) ++name_shaped;
  }
  // What speakers say: the rest of a speaker's line, or the next line after one on its own.
  std::size_t spoken = 0;
  for (const Speaker& speaker : speakers) {
    const std::u32string& line = *lines[speaker.text];
    std::u32string_view message = std::u32string_view(line).substr(static_cast<std::size_t>(speaker.end));
    if (speaker.own_line && speaker.text + 1 < lines.size() && lines[speaker.text + 1]) {
      message = *lines[speaker.text + 1];
    }
    if (reads_as_speech(message)) ++spoken;
  }
  const bool conversation = speakers.size() >= 3 && turns.size() >= 2 && most >= 2 &&
                            (2 * name_shaped >= turns.size() || 2 * spoken >= speakers.size());
  if (conversation) chat_ = true;
  if (chat_) {
    for (const Speaker& speaker : speakers) {
      if (overlaps(taken[speaker.text], speaker.start, speaker.end)) continue;
      added[speaker.text].push_back(
          found(EntityType::PERSON, speaker.start, speaker.end, speaker.word, SPEAKER_CONFIDENCE, "chat_speaker_in_document"));
      taken[speaker.text].emplace_back(speaker.start, speaker.end);
      if (speaker.latin) {
        learn(speaker.word, EntityType::PERSON, lexicon, keep);
      } else {
        remember_han(speaker.word, EntityType::PERSON);
      }
    }
  }

  // Whoever signs after a closing line.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    if (!lines[i] || !is_closing_line(*lines[i])) continue;
    std::size_t j = i + 1;
    while (j < texts.size() && j <= i + 2 && lines[j] && std::all_of(lines[j]->begin(), lines[j]->end(), is_blank)) ++j;
    if (j >= texts.size() || !lines[j]) continue;
    const std::optional<std::pair<std::int64_t, std::int64_t>> name = signed_name(*lines[j]);
    if (!name || overlaps(taken[j], name->first, name->second)) continue;
    const std::u32string_view text =
        std::u32string_view(*lines[j]).substr(static_cast<std::size_t>(name->first),
                                              static_cast<std::size_t>(name->second - name->first));
    if (keep.is_term(to_utf8(text))) continue;
    added[j].push_back(found(EntityType::PERSON, name->first, name->second, text, SPEAKER_CONFIDENCE,
                             "signature_after_closing"));
    taken[j].emplace_back(name->first, name->second);
    learn(text, EntityType::PERSON, lexicon, keep);
  }

  // A code found once ("Subject: 12-0047 V4") wherever else it stands alone ("re 12-0047").
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const Entity& finding : findings[i]) {
      if (is_code_type(finding.entity_type) && codes_.size() < MAX_DOCUMENT_CODES &&
          is_code_worth_following(finding.text)) {
        codes_.emplace(finding.text, finding.entity_type);
      }
    }
  }
  if (!codes_.empty()) {
    if (code_matcher_codes_ != codes_.size()) {
      std::vector<std::string> values;
      values.reserve(codes_.size());
      for (const auto& [code, type] : codes_) values.push_back(code);
      code_matcher_ = ProtectedValueMatcher(values);
      code_matcher_codes_ = codes_.size();
    }
    const ProtectedValueMatcher& matcher = code_matcher_;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!lines[i]) continue;
      const std::u32string& line = *lines[i];
      const std::int64_t length = static_cast<std::int64_t>(line.size());
      for (const auto& [start, end] : matcher.ranges(std::u32string_view(line))) {
        if ((start > 0 && is_ascii_alnum(line[static_cast<std::size_t>(start - 1)])) ||
            (end < length && is_ascii_alnum(line[static_cast<std::size_t>(end)])) || overlaps(taken[i], start, end)) {
          continue;
        }
        const std::u32string_view code =
            std::u32string_view(line).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        const auto known = codes_.find(to_utf8(code));
        if (known == codes_.end()) continue;
        added[i].push_back(found(known->second, start, end, code, RECURRENCE_CONFIDENCE, "code_recurrence_in_document"));
        taken[i].emplace_back(start, end);
      }
      std::sort(added[i].begin(), added[i].end(), [](const Entity& a, const Entity& b) { return a.start < b.start; });
    }
  }

  if (!follow_names) return added;

  // Every further occurrence of a name the document gave. Most characters and words start no
  // known name: they are passed over before any look-up.
  const std::int64_t longest = longest_han_;
  const std::set<char32_t>& han_starts = han_starts_;
  const std::set<char32_t>& latin_starts = latin_starts_;
  const std::size_t shortest_word = shortest_latin_;
  const std::size_t longest_word = longest_latin_;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!lines[i]) continue;
    const std::u32string& line = *lines[i];
    const std::int64_t length = static_cast<std::int64_t>(line.size());
    for (std::int64_t at = 0; at < length;) {
      const char32_t c = line[static_cast<std::size_t>(at)];
      if (is_han(c) && han_starts.contains(c)) {
        std::int64_t matched = 0;
        for (std::int64_t size = std::min<std::int64_t>(longest, length - at); size >= 2 && matched == 0; --size) {
          const auto name = han_names_.find(
              std::u32string_view(line).substr(static_cast<std::size_t>(at), static_cast<std::size_t>(size)));
          if (name == han_names_.end() || overlaps(taken[i], at, at + size)) continue;
          added[i].push_back(found(name->second, at, at + size, name->first, RECURRENCE_CONFIDENCE,
                                   "name_recurrence_in_document"));
          taken[i].emplace_back(at, at + size);
          matched = size;
        }
        at += matched > 0 ? matched : 1;
        continue;
      }
      if (is_latin_letter(c) && !latin_starts.empty() && (at == 0 || !is_latin_letter(line[static_cast<std::size_t>(at - 1)]))) {
        std::int64_t end = at;
        while (end < length && is_latin_letter(line[static_cast<std::size_t>(end)])) ++end;
        // A name's inner apostrophe or hyphen ("O'Brien", "Osei-Bonsu") belongs to the word; a
        // possessive's stays outside it.
        while (end + 1 < length &&
               (line[static_cast<std::size_t>(end)] == U'\'' || line[static_cast<std::size_t>(end)] == U'\u2019' ||
                line[static_cast<std::size_t>(end)] == U'-') &&
               is_latin_letter(line[static_cast<std::size_t>(end + 1)]) &&
               !((line[static_cast<std::size_t>(end + 1)] == U's' || line[static_cast<std::size_t>(end + 1)] == U'S') &&
                 (end + 2 >= length || !is_latin_letter(line[static_cast<std::size_t>(end + 2)])))) {
          ++end;
          while (end < length && is_latin_letter(line[static_cast<std::size_t>(end)])) ++end;
        }
        const std::u32string_view word = std::u32string_view(line).substr(static_cast<std::size_t>(at),
                                                                            static_cast<std::size_t>(end - at));
        // Case folding may lengthen a word by a few bytes (ß), never shorten it below its letters.
        if (!latin_starts.contains(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))) ||
            word.size() > longest_word || 4 * word.size() + 4 < shortest_word) {
          at = end;
          continue;
        }
        const std::string written = to_utf8(word);
        const EntityType* type = nullptr;
        if (const auto name = latin_words_.find(EnglishLexicon::folded(written)); name != latin_words_.end()) {
          type = &name->second;
        } else if (const auto initials = initials_.find(written); initials != initials_.end()) {
          type = &initials->second;
        }
        if (type != nullptr && !overlaps(taken[i], at, end) && stands_alone(line, at, end)) {
          added[i].push_back(found(*type, at, end, word, RECURRENCE_CONFIDENCE, "name_recurrence_in_document"));
          taken[i].emplace_back(at, end);
        }
        at = end;
        continue;
      }
      ++at;
    }
    std::sort(added[i].begin(), added[i].end(), [](const Entity& a, const Entity& b) { return a.start < b.start; });
  }
  return added;
}

}  // namespace larkspan
