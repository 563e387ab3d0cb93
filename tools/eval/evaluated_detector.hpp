// The detector under evaluation, behind one function so that the evaluation can move from the
// rule pack alone to the whole ensemble without touching the scoring.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "larkspan/records/entity.hpp"

namespace larkspan::evaluation {

// Switches evaluated_detect from the rule pack alone to the whole detector ensemble (headers
// aside: documents have none) with the bundled model; call before the first detection.
void evaluate_whole_ensemble();

// Non-overlapping findings over `text`, offsets in code points.
std::vector<Entity> evaluated_detect(std::string_view text);

// Names what evaluated_detect runs, for the report header.
std::string evaluated_detector_name();

}  // namespace larkspan::evaluation
