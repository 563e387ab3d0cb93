// What every per-kind restorer needs of the mapping lookup: one piece of text, with the place it
// came from, rewritten with original values put back. Restorers of file kinds depend on this
// interface only, so each can be tested with a stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan {

struct RestoredText {
  std::string text;
  std::int64_t restored = 0;   // occurrences put back
  std::int64_t ambiguous = 0;  // occurrences left as they were because they map to two originals
};

class TextRestorer {
 public:
  virtual ~TextRestorer() = default;
  // `relative_path` and `locator` only label the report's entries; a non-empty `trace_id`
  // narrows the candidates of an occurrence to that trace identifier's rows. Never fails on the
  // text itself; storage errors pass to the caller.
  virtual RestoredText restore_text(std::string_view text, std::string_view relative_path,
                                    std::string_view locator, std::string_view trace_id = {}) = 0;
};

}  // namespace larkspan
