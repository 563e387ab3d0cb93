// Text values of a DICOM dataset decoded into UTF-8 by their Specific Character Set.
//
// DCMTK converts through the C library's iconv, which cannot open JIS X 0208 (ISO 2022 IR 87), and
// reads a sequence item by the dataset's declaration even when the item declares its own. A
// dataset with code extensions or with an item's own declaration is therefore decoded here, by
// the code extension rules of DICOM (8-bit, G0 and G1 designated by escape sequences, reset at
// value and line delimiters and, in person names, at component delimiters); any other is left to
// DCMTK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class DcmItem;

namespace larkspan {

// The defined terms of a Specific Character Set value ("\ISO 2022 IR 87" is {"", "ISO 2022 IR 87"}),
// spaces trimmed.
std::vector<std::string> split_character_set_terms(std::string_view value);

// True when any term uses code extensions ("ISO 2022 IR …").
bool uses_code_extensions(const std::vector<std::string>& terms);

// Decodes one element's bytes (all its values, backslashes included) under the terms, the first
// term giving the initial designations. `person_name` also resets at "^" and "=".
// Throws ParserSafetyError on an unknown term or escape sequence, a byte no designated set
// covers, or a character its set does not define.
std::string decode_code_extension_text(std::string_view bytes, const std::vector<std::string>& terms,
                                       bool person_name);

// Converts every text value of the item and its sequences' items into UTF-8 and declares
// ISO_IR 192 where a character set was declared (DCMTK may also remove a declaration of a
// dataset that is plain ASCII). Throws ParserSafetyError when a value cannot be
// decoded by its character set.
void convert_dicom_text_to_utf8(DcmItem& dataset);

}  // namespace larkspan
