// A stand-in for the mapping lookup in the per-kind restorer tests: fixed pseudonyms put back by
// plain substitution, every call recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/restore/text_restorer.hpp"

namespace larkspan::testing {

class FakeTextRestorer : public TextRestorer {
 public:
  struct Call {
    std::string locator;
    std::string text;
  };

  explicit FakeTextRestorer(std::map<std::string, std::string> originals) : originals_(std::move(originals)) {}

  RestoredText restore_text(std::string_view text, std::string_view, std::string_view locator,
                            std::string_view = {}) override {
    calls.push_back({std::string(locator), std::string(text)});
    RestoredText restored{std::string(text)};
    for (const auto& [pseudonym, original] : originals_) {
      for (std::size_t at = restored.text.find(pseudonym); at != std::string::npos;
           at = restored.text.find(pseudonym, at + original.size())) {
        restored.text.replace(at, pseudonym.size(), original);
        ++restored.restored;
      }
    }
    return restored;
  }

  // The text passed with this locator, if any.
  std::optional<std::string> text_at(std::string_view locator) const {
    for (const Call& call : calls) {
      if (call.locator == locator) return call.text;
    }
    return std::nullopt;
  }

  std::vector<Call> calls;

 private:
  std::map<std::string, std::string> originals_;
};

}  // namespace larkspan::testing
