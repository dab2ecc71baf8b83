// qtr-render plot KIND TRACE OUT --format png|svg [--filter EXPR] [--size WxH]
// [--as NAME]: a chart of the statistics of the rows of TRACE that EXPR
// keeps, drawn by the same code as the window's Statistics window, into OUT
// (qtr hands over the temporary file of its careful output; NAME is OUT in
// messages).
#include "Render.h"

#include "analysis/Analysis.h"
#include "analysis/gui/StatsCharts.h"
#include "decode/Decode.h"
#include "engine/RowList.h"
#include "files/StoreFile.h"
#include "filter/Filter.h"
#include "store/StoreTrace.h"

#include <QString>
#include <QtCharts/QChart>

#include <cstdio>
#include <memory>

namespace {

int RunPlot(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::string name, format, expression;
    int width = kChartWidth, height = kChartHeight;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--as" && hasValue)
            name = args[++i];
        else if (a == "--format" && hasValue)
            format = args[++i];
        else if (a == "--filter" && hasValue)
            expression = args[++i];
        else if (a == "--size" && hasValue) {
            char x = 0, extra = 0;
            if (std::sscanf(args[++i].c_str(), "%d%c%d%c", &width, &x, &height, &extra) != 3 || x != 'x' ||
                width < 100 || height < 100 || width > 8000 || height > 8000)
                return render::UsageError("plot", "--size needs WIDTHxHEIGHT, 100 to 8000 each");
        } else if (!a.empty() && a[0] != '-')
            files.push_back(a);
        else
            return render::UsageError("plot", "unexpected argument '" + a + "'");
    }
    if (files.size() != 3)
        return render::UsageError("plot", "needs KIND, TRACE and OUT");
    const std::optional<StatsChartKind> kind = StatsChartKindByName(files[0]);
    if (!kind)
        return render::UsageError("plot", "unknown chart '" + files[0] + "' (timeline, durations, ins, sw)");
    if (format != "png" && format != "svg")
        return render::UsageError("plot", "--format png or --format svg is needed");
    const std::string& in = files[1];
    const std::string& out = files[2];
    if (name.empty())
        name = out;
    CFilter filter;
    FilterError error;
    if (!filter.Parse(expression, &error))
        return render::UsageError("plot", "bad filter expression, " + error.Text());

    // The trace is read where it lies, its rows in the list's order.
    auto store = std::make_unique<CTraceStore>();
    const TraceFileResult r = OpenTraceStore(*store, in);
    if (!r.Ok()) {
        // As qtr says of a chart: a trace that was not read whole is not drawn.
        std::fprintf(stderr, "qtr-render plot: %s: %s\n", in.c_str(),
                     r.Message.empty() ? "cannot be read" : r.Message.c_str());
        return r.Code == kTraceFileEndOfFile ? render::kExitPartial : render::kExitUsage;
    }
    const CStoreTrace doc(std::move(store));
    CRowList rows;
    AddOpenedStoreItems(rows, doc.Items(), static_cast<uint32_t>(doc.Items().Count()));
    const CDecodeRowList list(rows);
    const CTraceAnalysis a = AnalyseList(list, &filter,
                                         [&doc](uint32_t id) -> const ReaderInfo* { return doc.GetReader(id); });
    const AnalysisReaderName names = [&doc](uint32_t id) -> std::string {
        const ReaderInfo* reader = doc.GetReader(id);
        return reader != nullptr && reader->Name ? *reader->Name : std::string();
    };

    render::StartQt(true);
    QList<QChart*> charts = MakeStatsCharts(*kind, a.Stats, names);
    QString why;
    const bool ok = SaveStatsCharts(charts, QString::fromStdString(out), QSize(width, height), &why,
                                    QString::fromStdString(format));
    qDeleteAll(charts);
    if (!ok) {
        std::fprintf(stderr, "qtr: %s: cannot write the chart: %s\n", name.c_str(), why.toStdString().c_str());
        return render::kExitFailed;
    }
    return render::kExitOk;
}

const render::Register kPlot("plot", "plot KIND TRACE OUT --format png|svg [--filter EXPR] [--size WxH] [--as NAME]",
                             "draws a chart of qtr stats (timeline, durations, ins, sw) as the Statistics window does",
                             RunPlot);

}  // namespace
