/*
 * Shows the session nodes of a finished analysis as a two-column tree and turns the chosen node
 * into a list of rows or a filter expression. An index carries its node's number as internal id;
 * node 0, the root, is the invalid index and is not shown itself. Each result of the job goes into
 * the model as a whole, and the pane carries the expanded and current nodes across that reset by
 * their numbers.
 */
#include "analysis/gui/SessionsPane.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

// ---- the model ------------------------------------------------------------------

void CSessionsModel::SetAnalysis(std::shared_ptr<const CTraceAnalysis> analysis, AnalysisReaderName names)
{
    // The analysis and the place table change together between begin and end of the reset, as
    // indexes made before it carry numbers of the old nodes.
    beginResetModel();
    m_analysis = std::move(analysis);
    m_names = std::move(names);
    m_position.clear();
    if (m_analysis) {
        const auto& nodes = m_analysis->Sessions.Nodes;
        m_position.assign(nodes.size(), 0);
        // Turns the child lists round: if node 4 has the children 5 and 9, m_position[5] is 0 and
        // m_position[9] is 1. The root keeps its 0, which is not read.
        for (const CSessionNode& n : nodes)
            for (size_t i = 0; i < n.Children.size(); ++i)
                m_position[n.Children[i]] = static_cast<uint32_t>(i);
    }
    endResetModel();
}

uint32_t CSessionsModel::Node(const QModelIndex& index) const
{
    // An invalid index gives kNoNode here, not the root; index() and rowCount() map an invalid
    // parent to node 0 themselves.
    if (!index.isValid() || !m_analysis)
        return kNoNode;
    return static_cast<uint32_t>(index.internalId());
}

QModelIndex CSessionsModel::IndexOf(uint32_t node) const
{
    // Node 0 gives the invalid index, which is how Qt names the root of a model.
    if (!m_analysis || node == 0 || node >= m_analysis->Sessions.Nodes.size())
        return {};
    return createIndex(static_cast<int>(m_position[node]), 0, static_cast<quintptr>(node));
}

QModelIndex CSessionsModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!m_analysis || row < 0 || column < 0 || column >= 2)
        return {};
    const uint32_t p = parent.isValid() ? Node(parent) : 0;
    const auto& nodes = m_analysis->Sessions.Nodes;
    if (p >= nodes.size() || static_cast<size_t>(row) >= nodes[p].Children.size())
        return {};
    return createIndex(row, column, static_cast<quintptr>(nodes[p].Children[static_cast<size_t>(row)]));
}

QModelIndex CSessionsModel::parent(const QModelIndex& child) const
{
    // Node gives kNoNode when there is no analysis, so the test below ends before m_analysis is
    // used.
    const uint32_t n = Node(child);
    if (n == kNoNode || n >= m_analysis->Sessions.Nodes.size())
        return {};
    const uint32_t p = m_analysis->Sessions.Nodes[n].Parent;
    // A reader hangs directly under node 0, so its parent is the invalid index. Deeper down, the
    // parent's row is its own place among its siblings, looked up in m_position, and its column is
    // 0.
    if (p == 0 || p == kNoNode)
        return {};
    return createIndex(static_cast<int>(m_position[p]), 0, static_cast<quintptr>(p));
}

int CSessionsModel::rowCount(const QModelIndex& parent) const
{
    if (!m_analysis)
        return 0;
    // By Qt's convention only column 0 has children; otherwise the Items column would repeat the
    // subtree.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const uint32_t p = parent.isValid() ? Node(parent) : 0;
    if (p >= m_analysis->Sessions.Nodes.size())
        return 0;
    return static_cast<int>(m_analysis->Sessions.Nodes[p].Children.size());
}

int CSessionsModel::columnCount(const QModelIndex&) const
{
    return 2;
}

QVariant CSessionsModel::data(const QModelIndex& index, int role) const
{
    const uint32_t n = Node(index);
    if (n == kNoNode || n >= m_analysis->Sessions.Nodes.size())
        return {};
    const CSessionNode& node = m_analysis->Sessions.Nodes[n];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        if (index.column() == 0)
            return QString::fromStdString(SessionNodeLine(node, m_names));
        return QString::fromStdString(SessionNodeSpan(node));
    }
    return {};
}

QVariant CSessionsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Session") : QStringLiteral("Items");
}

// ---- the pane ----------------------------------------------------------------------

CSessionsPane::CSessionsPane(CAnalysisJob* job, QWidget* parent) : QWidget(parent), m_job(job)
{
    setObjectName(QStringLiteral("sessionsPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* bar = new QHBoxLayout;
    m_status = new QLabel(QStringLiteral("No rows"));
    m_filter = new QPushButton(QStringLiteral("&Filter to This"));
    m_filter->setToolTip(QStringLiteral("Show only the rows of the chosen node"));
    m_filter->setEnabled(false);
    bar->addWidget(m_status, 1);
    bar->addWidget(m_filter);
    layout->addLayout(bar);
    m_model = new CSessionsModel(this);
    m_tree = new QTreeView;
    m_tree->setObjectName(QStringLiteral("sessionsTree"));
    m_tree->setModel(m_model);
    m_tree->setUniformRowHeights(true);
    m_tree->setAllColumnsShowFocus(true);
    m_tree->header()->setStretchLastSection(true);
    m_tree->setColumnWidth(0, 420);
    layout->addWidget(m_tree, 1);

    connect(m_job, &CAnalysisJob::resultChanged, this, &CSessionsPane::OnResult);
    connect(m_job, &CAnalysisJob::progress, this, &CSessionsPane::OnProgress);
    // The selection model exists only once setModel has run, so this connection has to come after
    // it. Later results reset the same model, which keeps the connection.
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, &CSessionsPane::OnCurrentChanged);
    connect(m_filter, &QPushButton::clicked, this, &CSessionsPane::OnFilterToThis);
    // Takes over a result the job finished before this pane was made, for which no signal will
    // come.
    OnResult();
}

uint32_t CSessionsPane::CurrentNode() const
{
    return m_model->Node(m_tree->currentIndex());
}

// A number without an index (the root, kNoNode or one past the end) changes nothing. Otherwise the
// change of the current index runs OnCurrentChanged, which sends the rows.
void CSessionsPane::SetCurrentNode(uint32_t node)
{
    const QModelIndex index = m_model->IndexOf(node);
    if (index.isValid()) {
        m_tree->scrollTo(index);
        m_tree->setCurrentIndex(index);
    }
}

void CSessionsPane::OnResult()
{
    // The tree is rebuilt: expanded nodes and the current one are kept by
    // their place (the nodes of a longer trace keep their numbers).
    const uint32_t current = CurrentNode();
    // Read before SetAnalysis, since the reset closes the branches and drops the old nodes. Only
    // the first 100000 nodes are asked, which bounds the work on a very long trace.
    std::vector<uint32_t> expanded;
    if (const CTraceAnalysis* old = m_model->Analysis())
        for (uint32_t n = 1; n < old->Sessions.Nodes.size() && n < 100000; ++n)
            if (!old->Sessions.Nodes[n].Children.empty() && m_tree->isExpanded(m_model->IndexOf(n)))
                expanded.push_back(n);
    // True for the first result and again after Invalidate, which put an empty analysis into the
    // model; only then are branches opened by default.
    const bool first = m_model->Analysis() == nullptr;
    {
        // While blocked, a change of the current index does not reach OnCurrentChanged, so a new
        // result does not make the window select rows anew.
        const QSignalBlocker block(m_tree->selectionModel());
        m_model->SetAnalysis(m_job->Result(), m_job->Names());
    }
    const CTraceAnalysis* a = m_model->Analysis();
    if (a == nullptr) {
        m_status->setText(m_job->Running() ? QStringLiteral("Working...") : QStringLiteral("No rows"));
        m_filter->setEnabled(false);
        return;
    }
    const uint64_t rows = a->Sessions.Nodes[0].RowCount;
    m_status->setText(QStringLiteral("%1 %2, %3 card %4")
                          .arg(rows)
                          .arg(rows == 1 ? "row" : "rows")
                          .arg(a->Stats.Sessions)
                          .arg(a->Stats.Sessions == 1 ? "session" : "sessions"));
    if (first) {
        // Readers and their first sessions open.
        for (uint32_t r : a->Sessions.Nodes[0].Children) {
            m_tree->expand(m_model->IndexOf(r));
            const auto& sessions = a->Sessions.Nodes[r].Children;
            // At most 50 sessions per reader are opened, which limits the layout work; the others
            // stay closed until the user opens them.
            for (size_t i = 0; i < sessions.size() && i < 50; ++i)
                m_tree->expand(m_model->IndexOf(sessions[i]));
        }
    }
    for (uint32_t n : expanded)
        if (n < a->Sessions.Nodes.size())
            m_tree->expand(m_model->IndexOf(n));
    if (current != kNoNode && current < a->Sessions.Nodes.size()) {
        const QSignalBlocker block(m_tree->selectionModel());
        m_tree->setCurrentIndex(m_model->IndexOf(current));
    }
    // Set by hand, because the blocked signals kept OnCurrentChanged from doing it.
    m_filter->setEnabled(CurrentNode() != kNoNode);
}

void CSessionsPane::OnProgress(qint64 done, qint64 total)
{
    // Whole percent, rounded down: 32768 of 100000 rows shows 32%. A total of 0 shows 0% instead
    // of dividing by it.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    m_status->setText(QStringLiteral("Working... %1%").arg(percent));
}

void CSessionsPane::OnCurrentChanged()
{
    const uint32_t n = CurrentNode();
    m_filter->setEnabled(n != kNoNode);
    const CTraceAnalysis* a = m_model->Analysis();
    if (a == nullptr || n == kNoNode)
        return;
    // The row numbers count within the rows handed to the job, so they fit the list only while it
    // shows those rows.
    emit rowsChosen(a->Sessions.NodeRows(n));
}

void CSessionsPane::OnFilterToThis()
{
    const uint32_t n = CurrentNode();
    const CTraceAnalysis* a = m_model->Analysis();
    if (a == nullptr || n == kNoNode || n >= a->Sessions.Nodes.size())
        return;
    emit filterRequested(QString::fromStdString(NodeFilterExpression(a->Sessions.Nodes[n])));
}
