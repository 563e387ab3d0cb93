// The values the program itself writes into a de-identified instance to say what was done to it.
// The adapter writes them and the residual scan recognises them as the program's own text.
#pragma once

#include <string_view>

namespace larkspan {

// Patient Identity Removed: YES only when every category was selected.
inline constexpr std::string_view IDENTITY_REMOVED_COMPLETE = "YES";
inline constexpr std::string_view IDENTITY_REMOVED_SELECTED = "NO";
inline constexpr std::string_view DEIDENTIFICATION_METHOD_COMPLETE = "LarkSpan conservative full scope";
inline constexpr std::string_view DEIDENTIFICATION_METHOD_SELECTED =
    "LarkSpan selected scope; unselected identifiers may remain";

}  // namespace larkspan
