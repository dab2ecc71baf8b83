// qtr stats --plot: the charts of the statistics view drawn into a file by
// the separate Qt helper program (qtr itself links no Qt).
#pragma once

#include "analysis/AnalysisText.h"

#include <optional>
#include <string>

namespace qtr {

// "png" or "svg" by the file name's ending (letter case ignored); none for
// others.
std::optional<std::string> PlotFormatOf(const std::string& path);

// Draws chart `kind` of the rows of FILE that filter keeps into out
// (width x height pixels, 0 for the default). Returns the exit status.
int RenderPlot(const std::string& file, const std::string& filter, const std::string& kind, const std::string& out,
               int width, int height);

}  // namespace qtr
