// The charts of the statistics (Qt Charts): requests per second per reader,
// the durations (a histogram and the median and p95 per instruction), the
// instruction mix and the status word mix. The Statistics window shows them
// and `qtr stats --plot` draws the same charts into a file through
// qtr-render. Needs a QApplication.
#pragma once

#include "analysis/AnalysisText.h"

#include <QList>
#include <QSize>
#include <QString>

#include <optional>
#include <string>

class QChart;
class QPainter;

enum class StatsChartKind { Timeline = 0, Durations, Ins, Sw };
inline constexpr int kStatsChartKinds = 4;

// "timeline", "durations", "ins", "sw"
const char* StatsChartKindName(StatsChartKind kind);
std::optional<StatsChartKind> StatsChartKindByName(const std::string& name);
// The title shown in the window's tab: "Requests over time", ...
QString StatsChartTitle(StatsChartKind kind);

// The charts of a kind (one, or two for the durations), new and owned by the
// caller. The texts say so when the statistics have nothing to show (no
// timing, no transmits).
QList<QChart*> MakeStatsCharts(StatsChartKind kind, const CTraceStats& stats, const AnalysisReaderName& name);

// Draws charts side by side into a file of that size: PNG or SVG by
// format ("png", "svg"), or by the file name's ending when format is empty.
// False with error set when it cannot be written.
bool SaveStatsCharts(const QList<QChart*>& charts, const QString& path, QSize size, QString* error,
                     const QString& format = QString());

// The default size of a chart file.
inline constexpr int kChartWidth = 1000;
inline constexpr int kChartHeight = 600;
