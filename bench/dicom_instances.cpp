// DICOM instances without pixel data per second: the whole de-identification job (every category,
// the bundled model, UID remapping, date shifting, text detection, the sidecar, the independent
// scan, the delivery) against Debian's gdcmanon applying its basic confidentiality profile to the
// same instances, in one run so that both meet the same machine.
//   bench_dicom_instances [benchmark flags]
// Each case runs on 300 instances and on one (what a run costs whatever it processes);
// BM_LarkSpanFrames times instances that carry a burned-in 512 x 512 frame, per frame.
// gdcmanon (Debian libgdcm-tools) and the openssl program make its certificate; without them its
// case is skipped.
#include <benchmark/benchmark.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "larkspan/run/pipeline.hpp"

namespace {
namespace fs = std::filesystem;

// A 512 x 512 MONOCHROME2 frame with the patient's name and record number burned into its top
// left corner over a soft gradient, as a screen capture of a viewer would hold them.
void add_burned_in_frame(DcmDataset& data, const std::string& n) {
  cv::Mat frame(512, 512, CV_8UC1);
  for (int y = 0; y < frame.rows; ++y) {
    for (int x = 0; x < frame.cols; ++x) frame.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(20 + (x + y) / 16);
  }
  cv::circle(frame, {300, 300}, 120, cv::Scalar(150), cv::FILLED);
  cv::putText(frame, "ELLISON, MARGARET " + n, {12, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255), 2);
  cv::putText(frame, "MRN 44719" + n, {12, 58}, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255), 2);
  data.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data.putAndInsertString(DCM_Modality, "OT");
  data.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  data.putAndInsertUint16(DCM_Rows, 512);
  data.putAndInsertUint16(DCM_Columns, 512);
  data.putAndInsertUint16(DCM_BitsAllocated, 8);
  data.putAndInsertUint16(DCM_BitsStored, 8);
  data.putAndInsertUint16(DCM_HighBit, 7);
  data.putAndInsertUint16(DCM_PixelRepresentation, 0);
  data.putAndInsertUint8Array(DCM_PixelData, frame.data, static_cast<unsigned long>(frame.total()));
}

// A radiology report instance per patient: identifying attributes, dates, a coded entry and a
// free-text impression, each instance its own patient and UIDs; with `frames`, an image instance
// with a burned-in frame instead of the report's content.
void write_instances(const fs::path& folder, std::int64_t count, bool frames = false) {
  fs::create_directories(folder);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    DcmFileFormat file;
    DcmDataset& data = *file.getDataset();
    data.putAndInsertString(DCM_SOPClassUID, UID_BasicTextSRStorage);
    data.putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.10.1234.3." + n).c_str());
    data.putAndInsertString(DCM_StudyInstanceUID, ("1.2.826.0.1.3680043.10.1234.1." + n).c_str());
    data.putAndInsertString(DCM_SeriesInstanceUID, ("1.2.826.0.1.3680043.10.1234.2." + n).c_str());
    data.putAndInsertString(DCM_Modality, "SR");
    data.putAndInsertString(DCM_StudyDate, "20240305");
    data.putAndInsertString(DCM_AccessionNumber, ("ACC" + n).c_str());
    data.putAndInsertString(DCM_InstitutionName, "Fernbrook Valley Hospital");
    data.putAndInsertString(DCM_ReferringPhysicianName, "Okafor^Daniel");
    data.putAndInsertString(DCM_StudyDescription, "CT chest follow-up");
    data.putAndInsertString(DCM_PatientName, ("Ellison^Margaret" + n).c_str());
    data.putAndInsertString(DCM_PatientID, ("MRN44719" + n).c_str());
    data.putAndInsertString(DCM_PatientBirthDate, "19570314");
    data.putAndInsertString(DCM_PatientSex, "F");
    if (frames) {
      add_burned_in_frame(data, n);
      if (file.saveFile((folder / ("IM" + n + ".dcm")).c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
      continue;
    }
    data.putAndInsertString(DCM_ValueType, "CONTAINER");
    DcmItem* code = nullptr;
    data.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, code, -2);
    code->putAndInsertString(DCM_CodeValue, "18748-4");
    code->putAndInsertString(DCM_CodingSchemeDesignator, "LN");
    code->putAndInsertString(DCM_CodeMeaning, "Diagnostic imaging report");
    DcmItem* text = nullptr;
    data.findOrCreateSequenceItem(DCM_ContentSequence, text, -2);
    text->putAndInsertString(DCM_RelationshipType, "CONTAINS");
    text->putAndInsertString(DCM_ValueType, "TEXT");
    text->putAndInsertString(DCM_TextValue, "Margaret Ellison, seen on 2024-03-05: the nodule is unchanged.");
    if (file.saveFile((folder / ("IM" + n + ".dcm")).c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
  }
}

void report_rate(benchmark::State& state) {
  state.counters["instances_per_s"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LarkSpanInstances(benchmark::State& state) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  write_instances(folder / "sources", state.range(0));
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);
  int round = 0;
  std::int64_t exported = 0;
  std::string gate;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    larkspan::PipelineOutcome outcome = pipeline.run({folder / "sources"}, folder / ("out_" + std::to_string(round++)), options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    exported = outcome.summary.output_count;
    outcome.workspace->close();
  }
  report_rate(state);
  state.counters["exported"] = static_cast<double>(exported);
  state.SetLabel("gate " + gate);
  fs::remove_all(folder);
}
// One instance shows what a run pays whatever it processes.
BENCHMARK(BM_LarkSpanInstances)->Arg(300)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Instances with one burned-in 512 x 512 frame each: the frame's inspection and redaction, the
// scan's second reading of the written frame and everything around them, per frame.
void BM_LarkSpanFrames(benchmark::State& state) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  write_instances(folder / "sources", state.range(0), true);
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);
  std::int64_t exported = 0;
  std::string gate;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    larkspan::PipelineOutcome outcome = pipeline.run({folder / "sources"}, folder / "out", options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    exported = outcome.summary.output_count;
    outcome.workspace->close();
  }
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["exported"] = static_cast<double>(exported);
  state.SetLabel("gate " + gate);
  fs::remove_all(folder);
}
BENCHMARK(BM_LarkSpanFrames)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GdcmanonInstances(benchmark::State& state) {
  if (std::system("command -v gdcmanon >/dev/null && command -v openssl >/dev/null") != 0) {
    state.SkipWithError("gdcmanon or openssl not installed");
    return;
  }
  const fs::path folder = larkspan::bench::make_scratch_folder();
  write_instances(folder / "sources", state.range(0));
  const std::string key = (folder / "key.pem").string(), certificate = (folder / "cert.pem").string();
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout " + key + " -out " +
                   certificate + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    state.SkipWithError("certificate not made");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    const fs::path out = folder / ("out_" + std::to_string(round++));
    fs::create_directories(out);
    const std::string command = "gdcmanon -e -r --continue -c " + certificate + " -i " + (folder / "sources").string() +
                                " -o " + out.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) state.SkipWithError("gdcmanon failed");
  }
  report_rate(state);
  fs::remove_all(folder);
}
BENCHMARK(BM_GdcmanonInstances)->Arg(300)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
