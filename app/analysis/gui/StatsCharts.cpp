/*
 * Draws trace statistics as line, bar and pie charts and writes charts side by side into a PNG or
 * SVG file. MakeStatsCharts picks the builders for a kind; each returns a new chart without a
 * parent, which the caller then owns. A statistic with nothing to show still gives a chart, whose
 * title says why it is empty. SaveStatsCharts lends such charts to a temporary scene for painting
 * and leaves them with the caller afterwards.
 */
#include "analysis/gui/StatsCharts.h"

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QHorizontalBarSeries>
#include <QtCharts/QLineSeries>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>
#include <QtCharts/QValueAxis>

#include <QFileInfo>
#include <QFont>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// How many instructions and status words the charts name; the rest are
// "other".
constexpr int kMixSlices = 10;
// Each of these instructions gets three bars in the chart of durations.
constexpr int kInsBars = 12;

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A round step (1, 2 or 5 times a power of ten) that cuts range into at
// most about ten parts, at least minimum.
double NiceStep(double range, double minimum)
{
    // Tries 2, 5 and 10 times the current decade, then moves on to the next one. For range 37 and
    // minimum 1, 37 / 2 is 18.5 and 37 / 5 is 7.4, so the step is 5; for range 250 the first
    // decade ends at 10 and the second gives 50. The minimum must be above zero, or the loop would
    // not end, and a power of ten for the steps to be round.
    double step = minimum;
    while (range / step > 10.0) {
        const double decade = step;
        for (double f : {2.0, 5.0, 10.0}) {
            step = decade * f;
            if (range / step <= 10.0)
                break;
        }
    }
    return step;
}

void SetTicks(QValueAxis* axis, double top, double minimumStep)
{
    const double step = NiceStep(top, minimumStep);
    // Rounds the top up to a whole step so that the axis ends on a tick: top 37 with step 5 gives
    // 0 to 40. The top must be above zero, which callers ensure by starting their maximum at a
    // positive value.
    axis->setRange(0, std::ceil(top / step) * step);
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
}

// Labels made unique: a name that several instructions share gets their INS.
QStringList InsLabels(const std::vector<const CInsStats*>& ins)
{
    QStringList labels;
    for (const CInsStats* i : ins) {
        // Counts the entry itself too, so 1 means the name is unique. Each name is compared with
        // every other, which is fine for the short list of instructions in a trace.
        int same = 0;
        for (const CInsStats* j : ins)
            same += InsLabel(*j) == InsLabel(*i);
        QString l = Q(InsLabel(*i));
        // toUpper applies to the suffix alone, so the name keeps its case: INS a4 adds " (A4)". A
        // bar category axis needs distinct categories, and equal names would leave fewer
        // categories than bars.
        if (same > 1)
            l += QStringLiteral(" (%1)").arg(i->Ins, 2, 16, QLatin1Char('0')).toUpper();
        labels << l;
    }
    return labels;
}

QChart* NewChart(const QString& title)
{
    auto* chart = new QChart;
    chart->setTitle(title);
    // Without animation a chart is complete as soon as it is painted, which a chart rendered to a
    // file right away needs.
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignBottom);
    return chart;
}

QString ReaderLabel(uint32_t id, const AnalysisReaderName& name)
{
    // An empty std::function throws when called, so a missing lookup counts as an unknown name.
    const std::string n = name ? name(id) : std::string();
    QString s = QStringLiteral("reader %1").arg(id);
    if (!n.empty())
        s += QStringLiteral(" \"%1\"").arg(Q(n));
    return s;
}

QChart* TimelineChart(const CTraceStats& s, const AnalysisReaderName& name)
{
    QChart* chart = NewChart(QStringLiteral("Requests per second, per reader"));
    if (s.Rows == 0) {
        chart->setTitle(chart->title() + QStringLiteral(" (no rows)"));
        return chart;
    }
    int64_t last = 0;
    uint32_t peak = 1;
    for (const CRateSeries& r : s.Rate) {
        auto* line = new QLineSeries;
        line->setName(ReaderLabel(r.ReaderId, name));
        // With -2 the first second seen adds no closing zero for a second before it. A trace with
        // requests in seconds 0 and 5 gives the points 0, then zeros at 1 and 4, then 5 and a last
        // zero at 6. This relies on PerSecond being in ascending order.
        int64_t prev = -2;
        for (const auto& [second, count] : r.PerSecond) {
            // Seconds without requests are zeros between the points.
            if (second > prev + 1) {
                // The zero right after the last busy second; the next test adds the one just
                // before the new second, unless a gap of one second makes them the same point.
                if (prev >= -1 && prev + 1 < second)
                    line->append(static_cast<qreal>(prev + 1), 0);
                if (second - 1 > prev + 1)
                    line->append(static_cast<qreal>(second - 1), 0);
            }
            line->append(static_cast<qreal>(second), count);
            prev = second;
            last = std::max(last, second);
            peak = std::max(peak, count);
        }
        // Brings the line back to zero after its last busy second.
        line->append(static_cast<qreal>(prev + 1), 0);
        chart->addSeries(line);
    }
    auto* x = new QValueAxis;
    x->setTitleText(QStringLiteral("seconds since the first row"));
    // One second beyond the last one, to make room for the closing zero.
    SetTicks(x, static_cast<double>(std::max<int64_t>(last + 1, 1)), 1.0);
    x->setLabelFormat(QStringLiteral("%d"));
    auto* y = new QValueAxis;
    y->setTitleText(QStringLiteral("requests per second"));
    // Leaves 5% above the highest point: peak 20 gives 21, step 5 and an axis to 25. The minimum
    // step of 1 keeps the ticks whole numbers, as the label format shows no decimals.
    SetTicks(y, peak * 1.05, 1.0);
    y->setLabelFormat(QStringLiteral("%d"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // A series can be attached only to axes the chart already has, so this follows addAxis. All
    // readers share both axes and can be compared.
    for (QAbstractSeries* series : chart->series()) {
        series->attachAxis(x);
        series->attachAxis(y);
    }
    return chart;
}

QChart* HistogramChart(const CTraceStats& s)
{
    QChart* chart = NewChart(QStringLiteral("Durations of transmits"));
    if (s.Durations.Count == 0) {
        chart->setTitle(chart->title() + (s.HasTiming ? QStringLiteral(" (no transmits)")
                                                      : QStringLiteral(" (the trace has no timing)")));
        return chart;
    }
    // Cuts off the empty bins at both ends and keeps those between: with counts only in bins 3 and
    // 7, bins 3 to 7 are drawn. Both loops stop with at least one bin left.
    int first = 0, lastBin = kDurationBins - 1;
    while (first < lastBin && s.DurationHistogram[first] == 0)
        ++first;
    while (lastBin > first && s.DurationHistogram[lastBin] == 0)
        --lastBin;
    auto* set = new QBarSet(QStringLiteral("transmits (%1)").arg(s.Durations.Count));
    QStringList categories;
    uint64_t top = 1;
    for (int b = first; b <= lastBin; ++b) {
        *set << static_cast<qreal>(s.DurationHistogram[b]);
        // The axis title reads "duration, up to", which does not fit the last bin, as it has no
        // upper edge.
        categories << (b == kDurationBins - 1 ? QStringLiteral("more") : Q(DurationBinText(b)));
        top = std::max(top, s.DurationHistogram[b]);
    }
    auto* series = new QBarSeries;
    series->append(set);
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    x->append(categories);
    x->setTitleText(QStringLiteral("duration, up to"));
    QFont small = x->labelsFont();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    x->setLabelsFont(small);
    auto* y = new QValueAxis;
    SetTicks(y, static_cast<double>(top) * 1.05, 1.0);
    y->setLabelFormat(QStringLiteral("%d"));
    y->setTitleText(QStringLiteral("transmits"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    return chart;
}

QChart* PerInsChart(const CTraceStats& s)
{
    QChart* chart = NewChart(QStringLiteral("Durations per instruction (ms)"));
    std::vector<const CInsStats*> timed;
    for (const CInsStats& i : s.Ins)
        if (i.Duration.Count > 0)
            timed.push_back(&i);
    if (timed.empty()) {
        chart->setTitle(chart->title() + (s.HasTiming ? QStringLiteral(" (no transmits)")
                                                      : QStringLiteral(" (the trace has no timing)")));
        return chart;
    }
    if (timed.size() > static_cast<size_t>(kInsBars))
        timed.resize(kInsBars);  // the most frequent ones (s.Ins is by count)
    // The most frequent at the top: horizontal bars are drawn from the bottom.
    std::reverse(timed.begin(), timed.end());
    auto* median = new QBarSet(QStringLiteral("median"));
    auto* p95 = new QBarSet(QStringLiteral("p95"));
    auto* max = new QBarSet(QStringLiteral("max"));
    // A floor in ms, so that the axis has a length even when all durations are 0.
    double top = 0.001;
    for (const CInsStats* i : timed) {
        *median << static_cast<qreal>(i->Duration.Median) / 10000.0;
        *p95 << static_cast<qreal>(i->Duration.P95) / 10000.0;
        *max << static_cast<qreal>(i->Duration.Max) / 10000.0;
        // Durations are in units of 100 ns, so 10000 of them are 1 ms: 12500 becomes 1.25. The
        // maximum alone sets the axis, as the median and p95 cannot exceed it.
        top = std::max(top, static_cast<double>(i->Duration.Max) / 10000.0);
    }
    auto* series = new QHorizontalBarSeries;
    series->append(median);
    series->append(p95);
    series->append(max);
    chart->addSeries(series);
    auto* names = new QBarCategoryAxis;
    names->append(InsLabels(timed));
    QFont small = names->labelsFont();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    names->setLabelsFont(small);
    auto* ms = new QValueAxis;
    // For a longest duration of 1.25 ms the top is 1.3125, the step 0.2 and the axis ends at 1.4.
    SetTicks(ms, top * 1.05, 0.001);
    ms->setTitleText(QStringLiteral("ms"));
    chart->addAxis(names, Qt::AlignLeft);
    chart->addAxis(ms, Qt::AlignBottom);
    series->attachAxis(names);
    series->attachAxis(ms);
    return chart;
}

QChart* PieChart(const QString& title, const std::vector<std::pair<QString, uint64_t>>& parts, const QString& empty)
{
    QChart* chart = NewChart(title);
    uint64_t total = 0;
    // The total covers all parts, those merged into "other" included, so the shares add up to 100%
    // apart from rounding.
    for (const auto& p : parts)
        total += p.second;
    if (total == 0) {
        chart->setTitle(title + QStringLiteral(" (%1)").arg(empty));
        return chart;
    }
    auto* pie = new QPieSeries;
    uint64_t other = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The order of the parts decides: the first ten get slices of their own, and the counts of
        // the rest are summed up.
        if (static_cast<int>(i) >= kMixSlices) {
            other += parts[i].second;
            continue;
        }
        // With 200 in total, a count of 50 reads "25%" and has a label at its slice; a count of 5
        // reads "2.5%" and is named only in the legend, since labels of slices under 3% would
        // crowd each other.
        const double share = 100.0 * static_cast<double>(parts[i].second) / static_cast<double>(total);
        QPieSlice* slice = pie->append(QStringLiteral("%1: %2 (%3%)")
                                           .arg(parts[i].first)
                                           .arg(parts[i].second)
                                           .arg(share, 0, 'f', share < 10 ? 1 : 0),
                                       static_cast<qreal>(parts[i].second));
        slice->setLabelVisible(share >= 3.0);
    }
    if (other > 0) {
        const double share = 100.0 * static_cast<double>(other) / static_cast<double>(total);
        QPieSlice* slice = pie->append(QStringLiteral("other: %1 (%2%)").arg(other).arg(share, 0, 'f', 1),
                                       static_cast<qreal>(other));
        slice->setLabelVisible(share >= 3.0);
    }
    // Smaller than the plot area, to leave room for the labels around the pie.
    pie->setPieSize(0.6);
    chart->addSeries(pie);
    chart->legend()->setAlignment(Qt::AlignRight);
    return chart;
}

void Render(const QList<QChart*>& charts, QPainter& painter, QSize size)
{
    QGraphicsScene scene;
    const int n = static_cast<int>(charts.size());
    // The charts share the width equally: two charts in 1200 pixels get 600 each. The lower limit
    // of 1 avoids a division by zero for an empty list.
    const qreal w = static_cast<qreal>(size.width()) / std::max(n, 1);
    for (int i = 0; i < n; ++i) {
        // The scene owns an item from here on and would delete it at the end of this function;
        // hence the removal below, which hands each chart back.
        scene.addItem(charts[i]);
        charts[i]->setGeometry(QRectF(i * w, 0, w, size.height()));
    }
    scene.setSceneRect(0, 0, size.width(), size.height());
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    scene.render(&painter, QRectF(0, 0, size.width(), size.height()), scene.sceneRect());
    // The charts stay the caller's.
    for (QChart* c : charts)
        scene.removeItem(c);
}

}  // namespace

const char* StatsChartKindName(StatsChartKind kind)
{
    switch (kind) {
    case StatsChartKind::Timeline: return "timeline";
    case StatsChartKind::Durations: return "durations";
    case StatsChartKind::Ins: return "ins";
    case StatsChartKind::Sw: return "sw";
    }
    return "?";
}

std::optional<StatsChartKind> StatsChartKindByName(const std::string& name)
{
    // Compares with the names from StatsChartKindName, exactly and with case, so a new kind is
    // found once it is named there and counted in kStatsChartKinds. The kinds must be numbered
    // from 0 without gaps.
    for (int k = 0; k < kStatsChartKinds; ++k)
        if (name == StatsChartKindName(static_cast<StatsChartKind>(k)))
            return static_cast<StatsChartKind>(k);
    return std::nullopt;
}

QString StatsChartTitle(StatsChartKind kind)
{
    switch (kind) {
    case StatsChartKind::Timeline: return QStringLiteral("Requests over time");
    case StatsChartKind::Durations: return QStringLiteral("Durations");
    case StatsChartKind::Ins: return QStringLiteral("INS mix");
    case StatsChartKind::Sw: return QStringLiteral("SW mix");
    }
    return {};
}

// The caller owns the charts returned. Durations gives two, the other kinds one; the reader names
// matter only for the timeline.
QList<QChart*> MakeStatsCharts(StatsChartKind kind, const CTraceStats& s, const AnalysisReaderName& name)
{
    switch (kind) {
    case StatsChartKind::Timeline: return {TimelineChart(s, name)};
    case StatsChartKind::Durations: return {HistogramChart(s), PerInsChart(s)};
    case StatsChartKind::Ins: {
        std::vector<const CInsStats*> ins;
        for (const CInsStats& i : s.Ins)
            ins.push_back(&i);
        // Built for the whole list at once, since a label depends on the other names; labels[i]
        // belongs to ins[i].
        const QStringList labels = InsLabels(ins);
        std::vector<std::pair<QString, uint64_t>> parts;
        for (size_t i = 0; i < ins.size(); ++i)
            parts.emplace_back(labels[static_cast<qsizetype>(i)], ins[i]->Count);
        return {PieChart(QStringLiteral("Instructions of the transmits"), parts, QStringLiteral("no transmits"))};
    }
    case StatsChartKind::Sw: {
        std::vector<std::pair<QString, uint64_t>> parts;
        for (const auto& [sw, n] : s.Sw)
            parts.emplace_back(Q(SwText(sw)), n);
        return {PieChart(QStringLiteral("Status words of the answers"), parts, QStringLiteral("no answers"))};
    }
    }
    return {};
}

bool SaveStatsCharts(const QList<QChart*>& charts, const QString& path, QSize size, QString* error,
                     const QString& format)
{
    // A given format wins over the ending of the path, which serves a path without a usable
    // suffix.
    const QString suffix = format.isEmpty() ? QFileInfo(path).suffix().toLower() : format.toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg")) {
        if (error)
            *error = QStringLiteral("%1: the file name must end in .png or .svg").arg(path);
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target in commit, so a failure before
    // that leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("%1: cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    bool ok = true;
    if (suffix == QLatin1String("png")) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            // The inner block ends the painter before the image is saved, as an image should not
            // be read while it is being painted on.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            Render(charts, painter, size);
        }
        ok = image.save(&file, "PNG");
    } else {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(charts.isEmpty() ? QString() : charts.front()->title());
        QPainter painter;
        ok = painter.begin(&svg);
        if (ok) {
            Render(charts, painter, size);
            // Ending the painter completes the SVG document in the file, so it has to happen
            // before commit.
            ok = painter.end();
        }
    }
    // After a failed drawing commit is not called, and the temporary file is discarded when file
    // goes out of scope.
    if (!ok || !file.commit()) {
        if (error)
            *error = QStringLiteral("%1: cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
