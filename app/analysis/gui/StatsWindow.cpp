/*
 * Turns the job's trace statistics into charts on one tab per kind and redraws them when the job
 * reports a new result. The constructor builds the tabs and their views once; after that Rebuild
 * swaps fresh charts into the same views. Progress signals change the status text alone. Saving
 * does not reuse the charts on screen: it makes a second set from the job's current result, draws
 * it into the file and deletes it.
 */
#include "analysis/gui/StatsWindow.h"

#include <QtCharts/QChart>
#include <QtCharts/QChartView>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

CStatsWindow::CStatsWindow(CAnalysisJob* job, QWidget* parent, AskPath askPath)
    : QWidget(parent, Qt::Window), m_job(job), m_askPath(std::move(askPath))
{
    setObjectName(QStringLiteral("statsWindow"));
    setWindowTitle(QStringLiteral("Statistics - Varnolt"));
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget;
    // The tab index equals the kind's enum value, and m_views is indexed the same way. CurrentKind
    // and Rebuild cast between the two, so the tabs must stay in enum order.
    for (int k = 0; k < kStatsChartKinds; ++k) {
        const auto kind = static_cast<StatsChartKind>(k);
        auto* page = new QWidget;
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        // Must match the number of charts MakeStatsCharts returns for the kind: Rebuild goes by
        // the number of views, so a further chart would be neither shown nor freed.
        const int charts = kind == StatsChartKind::Durations ? 2 : 1;
        for (int i = 0; i < charts; ++i) {
            auto* view = new QChartView;
            view->setRenderHint(QPainter::Antialiasing);
            row->addWidget(view);
            m_views[k].append(view);
        }
        m_tabs->addTab(page, StatsChartTitle(kind));
    }
    layout->addWidget(m_tabs, 1);
    auto* bar = new QHBoxLayout;
    m_status = new QLabel;
    m_save = new QPushButton(QStringLiteral("&Save Chart..."));
    m_save->setToolTip(QStringLiteral("Save the chart of this tab as a PNG or SVG file"));
    auto* close = new QPushButton(QStringLiteral("&Close"));
    bar->addWidget(m_status, 1);
    bar->addWidget(m_save);
    bar->addWidget(close);
    layout->addLayout(bar);
    connect(m_save, &QPushButton::clicked, this, &CStatsWindow::OnSave);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_job, &CAnalysisJob::resultChanged, this, &CStatsWindow::Rebuild);
    connect(m_job, &CAnalysisJob::progress, this, &CStatsWindow::OnProgress);
    resize(1000, 640);
    // Comes last because it uses the views, the label and the button made above.
    Rebuild();
}

StatsChartKind CStatsWindow::CurrentKind() const
{
    // currentIndex is -1 when no tab is current; that counts as the first kind.
    return static_cast<StatsChartKind>(std::max(0, m_tabs->currentIndex()));
}

QList<QChartView*> CStatsWindow::Views(StatsChartKind kind) const
{
    return m_views[static_cast<int>(kind)];
}

void CStatsWindow::Rebuild()
{
    // Held until the end of the method, since stats refers into it.
    const std::shared_ptr<const CTraceAnalysis> a = m_job->Result();
    const CTraceStats empty;
    const CTraceStats& stats = a ? a->Stats : empty;
    const AnalysisReaderName names = m_job->Names();
    for (int k = 0; k < kStatsChartKinds; ++k) {
        QList<QChart*> charts = MakeStatsCharts(static_cast<StatsChartKind>(k), stats, names);
        for (int i = 0; i < m_views[k].size(); ++i) {
            QChart* old = m_views[k][i]->chart();
            // The view owns the new chart from here and gives up the old one, which is therefore
            // deleted only after it is replaced. A view without a chart of its own gets an empty
            // one.
            m_views[k][i]->setChart(i < charts.size() ? charts[i] : new QChart);
            delete old;
        }
    }
    m_save->setEnabled(a != nullptr);
    if (a == nullptr)
        m_status->setText(m_job->Running() ? QStringLiteral("Working...") : QStringLiteral("No rows"));
    else
        m_status->setText(QStringLiteral("%1 rows, %2 transmits%3")
                              .arg(stats.Rows)
                              .arg(stats.Transmits)
                              .arg(stats.HasTiming ? QString() : QStringLiteral(", no timing")));
}

void CStatsWindow::OnProgress(qint64 done, qint64 total)
{
    // Multiplying first keeps the fraction: 1 of 3 gives 100 / 3 = 33. A total of 0 shows 0%.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    m_status->setText(QStringLiteral("Working... %1%").arg(percent));
}

bool CStatsWindow::SaveChart(StatsChartKind kind, const QString& path, QString* error) const
{
    const std::shared_ptr<const CTraceAnalysis> a = m_job->Result();
    if (!a) {
        if (error)
            *error = QStringLiteral("there are no statistics yet");
        return false;
    }
    // The same charts as the tab, drawn at the size of a chart file.
    QList<QChart*> charts = MakeStatsCharts(kind, a->Stats, m_job->Names());
    const bool ok = SaveStatsCharts(charts, path, QSize(kChartWidth, kChartHeight), error);
    qDeleteAll(charts);
    return ok;
}

void CStatsWindow::OnSave()
{
    // The kind is fixed before the dialog opens, but SaveChart reads the result after it closes,
    // so the file can show newer rows than the click did.
    const StatsChartKind kind = CurrentKind();
    const QString suggested = QString::fromLatin1(StatsChartKindName(kind)) + QStringLiteral(".png");
    QString path;
    if (m_askPath)
        path = m_askPath(this, suggested);
    else
        path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Chart"), suggested,
                                            QStringLiteral("PNG image (*.png);;SVG image (*.svg)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveChart(kind, path, &error))
        QMessageBox::warning(this, QStringLiteral("Save Chart"), error);
}
