/*
 * Reads an element's value as a list of strings through DCMTK and writes such a list back as one
 * joined string; a bad DCMTK status in either direction becomes a ParserSafetyError.
 */
#include "larkspan/dicom/dicom_values.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include "larkspan/base/errors.hpp"

namespace larkspan {

std::vector<std::string> dicom_element_values(DcmElement& element) {
  std::vector<std::string> values;
  const unsigned long count = element.getVM();
  for (unsigned long i = 0; i < count; ++i) {
    OFString value;
    if (element.getOFString(value, i, OFTrue).bad()) throw ParserSafetyError("element value unreadable");
    values.emplace_back(value.c_str(), value.length());
  }
  return values;
}

void put_dicom_element_values(DcmElement& element, const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes only between values, so an empty one keeps its place: "A", "", "B" is
    // written with two backslashes between A and B.
    if (i > 0) joined.push_back('\\');
    joined.append(values[i]);
  }
  if (element.putString(joined.c_str(), static_cast<Uint32>(joined.size())).bad()) {
    throw ParserSafetyError("element value could not be replaced");
  }
}

}  // namespace larkspan
