// An element's values as texts, the way every part of the program that rewrites DICOM values
// reads and writes them (the adapter, restore).
#pragma once

#include <string>
#include <vector>

class DcmElement;

namespace larkspan {

// The values, padding removed; one value for LT, ST, UT and UR, whose backslashes are text.
// Throws ParserSafetyError("element value unreadable").
std::vector<std::string> dicom_element_values(DcmElement& element);

// Replaces the element's value with these values joined by backslashes. No length limit of the
// VR is checked. Throws ParserSafetyError("element value could not be replaced").
void put_dicom_element_values(DcmElement& element, const std::vector<std::string>& values);

}  // namespace larkspan
