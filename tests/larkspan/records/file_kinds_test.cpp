/*
 * Looks up file kinds by suffix, leading dot included and letter case ignored; a suffix such as
 * .json and the empty suffix both come back as UNSUPPORTED rather than as an error.
 */
#include "larkspan/records/file_kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace larkspan {
namespace {

TEST(KindForSuffix, OneTableCaseInsensitively) {
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {".MD", FileKind::TEXT},   {".xlsb", FileKind::TABLE},   {".Docx", FileKind::DOCUMENT},
      {".pdf", FileKind::PDF},   {".TIFF", FileKind::IMAGE},   {".dicom", FileKind::DICOM},
      {".json", FileKind::UNSUPPORTED}, {"", FileKind::UNSUPPORTED},
  };
  for (const auto& [suffix, kind] : cases) EXPECT_EQ(kind_for_suffix(suffix), kind) << suffix;
}

}  // namespace
}  // namespace larkspan
