// The Sessions pane: the card sessions of the rows shown as a tree (readers,
// sessions, applications, secure channels, PIN verifications, failures),
// each node with its items. Choosing a node asks the window to select its
// rows; "Filter to this" asks it to filter to them.
#pragma once

#include "analysis/gui/AnalysisJob.h"

#include <QAbstractItemModel>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QTreeView;

class CSessionsModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;

    void SetAnalysis(std::shared_ptr<const CTraceAnalysis> analysis, AnalysisReaderName names);
    const CTraceAnalysis* Analysis() const { return m_analysis.get(); }
    // The node of an index (kNoNode for none).
    uint32_t Node(const QModelIndex& index) const;
    QModelIndex IndexOf(uint32_t node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::shared_ptr<const CTraceAnalysis> m_analysis;
    AnalysisReaderName m_names;
    std::vector<uint32_t> m_position;  // each node's place among its parent's children
};

class CSessionsPane : public QWidget {
    Q_OBJECT
public:
    explicit CSessionsPane(CAnalysisJob* job, QWidget* parent = nullptr);

    QTreeView* Tree() const { return m_tree; }
    CSessionsModel* Model() const { return m_model; }
    QPushButton* FilterButton() const { return m_filter; }
    QLabel* StatusLabel() const { return m_status; }
    // The node shown as current (kNoNode for none).
    uint32_t CurrentNode() const;
    // Makes the node current (and so selects its rows).
    void SetCurrentNode(uint32_t node);

signals:
    // The rows (of the rows shown, from 0) of the chosen node.
    void rowsChosen(const std::vector<size_t>& rows);
    // A filter expression that keeps the chosen node's rows.
    void filterRequested(const QString& expression);

private:
    void OnResult();
    void OnProgress(qint64 done, qint64 total);
    void OnCurrentChanged();
    void OnFilterToThis();

    CAnalysisJob* m_job;
    CSessionsModel* m_model;
    QTreeView* m_tree;
    QLabel* m_status;
    QPushButton* m_filter;
};
