// View > Statistics: the charts of the rows shown (requests over time per
// reader, durations, INS and SW mix) in tabs, following the analysis of the
// rows the window shows (and so its filter); each chart can be saved as a
// PNG or SVG file.
#pragma once

#include "analysis/gui/AnalysisJob.h"
#include "analysis/gui/StatsCharts.h"

#include <QWidget>

#include <functional>

class QChartView;
class QLabel;
class QPushButton;
class QTabWidget;

class CStatsWindow : public QWidget {
    Q_OBJECT
public:
    // askPath: asks for the file to save a chart to ("" when cancelled); the
    // platform's file dialog when empty.
    using AskPath = std::function<QString(QWidget* parent, const QString& suggested)>;
    explicit CStatsWindow(CAnalysisJob* job, QWidget* parent = nullptr, AskPath askPath = {});

    QTabWidget* Tabs() const { return m_tabs; }
    QLabel* StatusLabel() const { return m_status; }
    QPushButton* SaveButton() const { return m_save; }
    StatsChartKind CurrentKind() const;
    // The chart views of a kind's tab.
    QList<QChartView*> Views(StatsChartKind kind) const;
    // Saves the charts of a kind as Save Chart does: false with error set
    // when the file cannot be written.
    bool SaveChart(StatsChartKind kind, const QString& path, QString* error) const;

private:
    void Rebuild();
    void OnSave();
    void OnProgress(qint64 done, qint64 total);

    CAnalysisJob* m_job;
    AskPath m_askPath;
    QTabWidget* m_tabs;
    QLabel* m_status;
    QPushButton* m_save;
    QList<QChartView*> m_views[kStatsChartKinds];
};
