// A page of printed clinical text drawn with OpenCV, shared by the vision benchmarks so that OCR
// alone and the whole sanitizer read the same pixels.
#pragma once

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace larkspan::bench {

inline const std::vector<std::string> PAGE_LINES = {
    "DISCHARGE SUMMARY",          "Patient: Emily Carter",       "Date of birth: 14/03/1968",
    "Admitted: 12 March 2024",    "Ward 7, bed 12",              "Diagnosis: community pneumonia",
    "Plan: amoxicillin 500 mg",   "Follow up with Dr. Nguyen",   "Phone 0161 496 0742",
    "MRN 0042-7781",              "Signed: attending physician", "Page 1 of 1",
};

// `lines` lines of print, black on white, in an image of `size`.
inline cv::Mat rendered_page(cv::Size size, std::size_t lines, double font_scale, int spacing) {
  cv::Mat page(size, CV_8UC3, cv::Scalar(255, 255, 255));
  for (std::size_t i = 0; i < lines; ++i) {
    cv::putText(page, PAGE_LINES[i % PAGE_LINES.size()], cv::Point(60, 80 + static_cast<int>(i) * spacing),
                cv::FONT_HERSHEY_SIMPLEX, font_scale, cv::Scalar(0, 0, 0), 2);
  }
  return page;
}

}  // namespace larkspan::bench
