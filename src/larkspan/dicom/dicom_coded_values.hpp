// Values that name a code of the standard rather than anything about a person: conforming Code
// Strings (VR CS: at most 16 characters of upper-case letters, digits, space and underscore, e.g.
// "ORIGINAL", "CONTAINS", "MONOCHROME2") and the code and scheme of a coded entry ("121071",
// "DCM"). Read alone they are short capitalised words, which the model takes for names; they are
// checked for what the rules find (record numbers, identifiers) and left to the model otherwise.
// A value outside the repertoire is ordinary text.
#pragma once

#include <string_view>

namespace larkspan {

bool is_coded_dicom_value(std::string_view vr, std::string_view keyword, std::string_view value);

}  // namespace larkspan
