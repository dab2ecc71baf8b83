// The statistics charts drawn offscreen into PNG and SVG files. With
// VARNOLT_CHART_SHOTS=DIR the PNGs are kept in DIR to be looked at.
#include "AnalysisFixture.h"

#include "analysis/gui/StatsCharts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtCharts/QChart>

#include <gtest/gtest.h>

#include <set>

using namespace analysis_test;

namespace {

// QApplication keeps argc by reference and argv as a pointer, so both must live as long as it
// does, hence the statics. The object is built on the first call and shared by the later ones,
// since Qt allows one application object at a time. A test has to call this before it makes
// charts, which are graphics widgets and need it.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "test_analysis_charts";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// The EMV rows stay on the reader the trace starts with; the PIV and GP rows go to reader 2 after
// the gap. The clock counts 10,000,000 to the second, so 20000000 makes the two seconds.
CTraceStats FlowStats()
{
    Trace t;
    EmvFlow(t);
    t.reader = 2;
    t.clock += 20000000;  // two seconds later
    PivFlow(t);
    GpFlow(t);
    return t.Analyse().Stats;
}

// Distinct colours of a sample of the image's pixels.
size_t Colours(const QImage& image)
{
    // Every seventh pixel both ways is looked at, about one in 49, so the result can fall short of
    // the true number of colours but not exceed it.
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST(StatsCharts, EachKindAsPngAndSvg)
{
    App();
    const CTraceStats stats = FlowStats();
    // Reader 1 has a name and any other id gets an empty one, so the charts have to cope with
    // both.
    const AnalysisReaderName name = [](uint32_t id) { return id == 1 ? std::string("Desk reader") : std::string(); };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shots = qEnvironmentVariable("VARNOLT_CHART_SHOTS");
    // The cast below needs the kinds to be numbered from 0 without gaps.
    for (int k = 0; k < kStatsChartKinds; ++k) {
        const auto kind = static_cast<StatsChartKind>(k);
        SCOPED_TRACE(StatsChartKindName(kind));
        QList<QChart*> charts = MakeStatsCharts(kind, stats, name);
        ASSERT_FALSE(charts.isEmpty());
        for (QChart* c : charts)
            EXPECT_FALSE(c->series().isEmpty()) << c->title().toStdString();
        const QString png = dir.filePath(QString("%1.png").arg(StatsChartKindName(kind)));
        const QString svg = dir.filePath(QString("%1.svg").arg(StatsChartKindName(kind)));
        QString error;
        // The same charts are saved twice, with the file ending choosing the format. Saving leaves
        // them with the caller, which deletes them at the end of the round.
        ASSERT_TRUE(SaveStatsCharts(charts, png, QSize(kChartWidth, kChartHeight), &error)) << error.toStdString();
        ASSERT_TRUE(SaveStatsCharts(charts, svg, QSize(kChartWidth, kChartHeight), &error)) << error.toStdString();
        const QImage image(png);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(kChartWidth, kChartHeight));
        EXPECT_GT(Colours(image), 8u);  // more than a blank page with a title
        QFile f(svg);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.contains("<svg")) << text.left(200).toStdString();
        EXPECT_TRUE(text.contains(charts.front()->title().toUtf8())) << charts.front()->title().toStdString();
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            // QFile::copy does not overwrite, so a picture kept from an earlier run has to go
            // first.
            QFile::remove(shots + "/" + QFileInfo(png).fileName());
            QFile::copy(png, shots + "/" + QFileInfo(png).fileName());
        }
        qDeleteAll(charts);
    }
}

TEST(StatsCharts, EmptyAndUntimedStatisticsSaySo)
{
    App();
    const CTraceStats empty;
    for (int k = 0; k < kStatsChartKinds; ++k) {
        QList<QChart*> charts = MakeStatsCharts(static_cast<StatsChartKind>(k), empty, {});
        for (QChart* c : charts) {
            // With nothing to draw a chart has no series, and its title carries a note in brackets
            // instead.
            EXPECT_TRUE(c->series().isEmpty());
            EXPECT_TRUE(c->title().contains('(')) << c->title().toStdString();
        }
        qDeleteAll(charts);
    }
    Trace t;
    t.timing = false;
    EmvFlow(t);
    QList<QChart*> charts = MakeStatsCharts(StatsChartKind::Durations, t.Analyse().Stats, {});
    // The size is checked first because charts[0] on a short list would be out of range.
    ASSERT_EQ(charts.size(), 2);
    EXPECT_TRUE(charts[0]->title().endsWith("(the trace has no timing)")) << charts[0]->title().toStdString();
    qDeleteAll(charts);
}

TEST(StatsCharts, UnwritableOrWrongNamesAreRefused)
{
    App();
    QList<QChart*> charts = MakeStatsCharts(StatsChartKind::Sw, FlowStats(), {});
    QString error;
    EXPECT_FALSE(SaveStatsCharts(charts, "/nonexistent-folder/x.png", QSize(400, 300), &error));
    EXPECT_TRUE(error.contains("/nonexistent-folder/x.png")) << error.toStdString();
    QTemporaryDir dir;
    // This folder exists, so only the ending can be the reason to refuse. The error string may
    // still hold the first message, but that one lacks the words looked for below and cannot pass
    // for the new one.
    EXPECT_FALSE(SaveStatsCharts(charts, dir.filePath("x.pdf"), QSize(400, 300), &error));
    EXPECT_TRUE(error.contains(".png or .svg"));
    EXPECT_FALSE(QFile::exists(dir.filePath("x.pdf")));
    qDeleteAll(charts);
}

}  // namespace
