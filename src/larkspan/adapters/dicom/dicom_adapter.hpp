// De-identifies one DICOM instance into an Explicit VR Little Endian file plus a text sidecar of
// every changed value with its trace identifier. Private, overlay and curve data and unsafe
// sequences are removed everywhere; UIDs are remapped under 2.25, dates shifted per patient,
// text values detected and direct identifiers pseudonymised.
//
// Burned-in text in pixels is not painted by this build: an instance whose frames would need
// inspection fails closed (OCR_ENGINE_FAILED per frame) after its pixel data has been decoded.
// Instances without pixel data are delivered.
#pragma once

#include "larkspan/adapters/format_adapter.hpp"

namespace larkspan {

class DicomAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;
};

}  // namespace larkspan
