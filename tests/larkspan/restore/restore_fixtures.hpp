// Mapping workbooks for the restore tests: one exported by the run's own writer from a journal,
// and plain ones laid out by hand for the cases the writer never produces.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

namespace larkspan {

inline constexpr std::string_view SAMPLE_PERSON_PSEUDONYM = "LK_PERSON_ABCDEFGHJK";
inline constexpr std::string_view SAMPLE_PHONE_PSEUDONYM = "LK_PHONE_QRSTUVWXYZ";
inline constexpr std::string_view SAMPLE_SHIFTED_DATE = "2023-03-01";
inline constexpr std::string_view SAMPLE_UID = "2.25.123456789012345678901234567890";
inline constexpr std::string_view SAMPLE_TRACE_A = "LK-R-ABCDEFGHJKLM";
inline constexpr std::string_view SAMPLE_TRACE_B = "LK-R-QRSTUVWXYZ23";
inline constexpr std::string_view SAMPLE_TRACE_B2 = "LK-R-MNOPQRSTUV45";

// 张伟 and a phone number with their pseudonyms; two original dates of two cases shifted onto the
// same date (the first bound to trace A, the second to traces B and B2); a remapped UID.
inline std::filesystem::path write_sample_mapping(const std::filesystem::path& folder) {
  std::array<unsigned char, 32> key{};
  key.fill(3);
  MappingJournal journal(folder / "journal.sqlite3", key);
  journal.record(EntityType::PERSON, "h1", "张伟", SAMPLE_PERSON_PSEUDONYM);
  journal.record(EntityType::PHONE, "h2", "13800138000", SAMPLE_PHONE_PSEUDONYM);
  journal.record(EntityType::DATE, "h3", "2023-01-05", SAMPLE_SHIFTED_DATE, "LK-C-CASEONEAAAAA");
  journal.bind_mapping_trace(EntityType::DATE, "2023-01-05", SAMPLE_SHIFTED_DATE, "LK-C-CASEONEAAAAA", SAMPLE_TRACE_A);
  journal.record(EntityType::DATE, "h4", "2023-02-11", SAMPLE_SHIFTED_DATE, "LK-C-CASETWOAAAAA");
  journal.bind_mapping_trace(EntityType::DATE, "2023-02-11", SAMPLE_SHIFTED_DATE, "LK-C-CASETWOAAAAA", SAMPLE_TRACE_B);
  journal.bind_mapping_trace(EntityType::DATE, "2023-02-11", SAMPLE_SHIFTED_DATE, "LK-C-CASETWOAAAAA", SAMPLE_TRACE_B2);
  journal.record(EntityType::DEVICE_ID, "h5", "1.2.840.113619.2.55.3.1234", SAMPLE_UID);
  MappingWorkbookFacts facts;
  facts.project_id = "LK-PROJ-ABCDEFGHJKMN";
  facts.project_name = "Restore test";
  facts.data_manifest_sha256 = std::string(64, 'a');
  const std::filesystem::path workbook = folder / std::string(MAPPING_FILENAME);
  export_mapping_workbook(journal, workbook, facts);
  journal.close();
  return workbook;
}

// Each sheet exactly as named, every cell a text cell.
inline void write_plain_workbook(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
  XlsxTableWriter writer(path, path.parent_path() / ("." + path.filename().string() + ".tmp.xlsx"));
  for (const auto& [name, rows] : sheets) {
    writer.add_sheet(name, 0, true);
    for (const auto& row : rows) writer.append_row(row);
  }
  writer.save();
}

// A scanned note as an agent might return it: a printed caption and a QR code holding `code`.
inline void write_scanned_note(const std::filesystem::path& path, const std::string& caption, const std::string& code) {
  cv::Mat image(360, 900, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::putText(image, caption, {20, 60}, cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(0, 0, 0), 3);
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode(code, 200, 200);
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) {
      if (matrix.get(x, y)) image.at<cv::Vec3b>(120 + y, 40 + x) = cv::Vec3b(0, 0, 0);
    }
  }
  if (!cv::imwrite(path.string(), image)) throw std::runtime_error("fixture image not written");
}

}  // namespace larkspan
