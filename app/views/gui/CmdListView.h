// CCmdListView: the command list. A table over the trace in list order
// (ascending item number, stable), with the 20 columns of the vocabulary,
// and a 21st, "Duration", while some row's item carries timing.
// Rows hold only a link to their item; cell texts are built when shown.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <array>
#include <vector>

#include "engine/Views.h"
#include "views/Vocabulary.h"

class IViewHost;

class CCmdListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CCmdListModel(IViewHost* host, QObject* parent = nullptr) : QAbstractTableModel(parent), m_host(host) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Position of a new row with that number: after every row whose number
    // is not greater (unsigned).
    int InsertPosition(uint32_t itemId) const;
    void InsertRow(int position, CTraceItem* item);
    // Rows that go to the end are gathered and announced to the view in one
    // step (FlushPending), so that thousands of rows a second cost one
    // insertion each for the view, not one each. Every reader of the rows
    // flushes first.
    bool AppendsAtEnd(uint32_t itemId) const;
    void AppendPending(CTraceItem* item)
    {
        m_pending.push_back(item);
        NoteTiming(*item);
    }
    bool HasPending() const { return !m_pending.empty(); }
    size_t PendingCount() const { return m_pending.size(); }
    const std::vector<CTraceItem*>& Pending() const { return m_pending; }
    void FlushPending();
    void RemoveRows(const std::vector<int>& ascending);
    void Clear();
    CTraceItem* Item(int row) const;
    const ReaderInfo* ReaderOf(const CTraceItem& item) const;
    // Whether the "Duration" column is shown; counted again from the rows.
    bool ShowsDuration() const { return m_showDuration; }
    void RecountTiming();

private:
    void NoteTiming(const CTraceItem& item);
    void ShowDuration(bool show);
    IViewHost* m_host;
    std::vector<CTraceItem*> m_rows;
    std::vector<CTraceItem*> m_pending;
    size_t m_timed = 0;  // rows (pending included) whose item has timing
    bool m_showDuration = false;
};

class CCmdListView : public QTableView, public ICmdListView {
    Q_OBJECT
public:
    explicit CCmdListView(IViewHost* host, QWidget* parent = nullptr);

    void AddItem(CTraceItem* item) override;
    void ClearItems() override;
    CTraceItem* GetSelectedItem(int n) const override;
    void DeleteSelectedRows() override;
    void TimingChanged() override;

    // Announces the rows still gathered to the view at once (the event loop
    // does it on its next turn).
    void FlushRows() const;
    int RowCount() const
    {
        FlushRows();
        return m_model->rowCount();
    }
    CTraceItem* RowItem(int row) const
    {
        FlushRows();
        return m_model->Item(row);
    }
    // The text shown in a cell.
    QString CellText(int row, int column) const;
    // Longest text (in characters) that a column has received.
    int LongestLength(int column) const
    {
        FlushRows();
        return m_longest[static_cast<size_t>(column)];
    }
    int SelectedCount() const { return static_cast<int>(SelectedRows().size()); }
    CCmdListModel* Model() const { return m_model; }

private:
    void OnSelectionChanged();
    void ScheduleFlush();
    void FitForRow(const CTraceItem& item);
    void FitRows(const std::vector<CTraceItem*>& items);
    void FitCells(const CTraceItem& item, const ReaderInfo* reader, int readerChars);
    RowLengths VocabularyLongest() const;
    void WidenColumn(int column, int chars, const std::string& text);
    void FitColumnToTitle(int column);
    int TextWidth(const QString& text) const;
    const std::vector<int>& SelectedRows() const;

    IViewHost* m_host;
    CCmdListModel* m_model;
    // The vocabulary's columns, then "Duration".
    static constexpr int kAllColumns = kColumnCount + 1;
    std::array<int, kAllColumns> m_longest{};
    std::array<int, kAllColumns> m_widest{};  // widest content measured (pixels)
    mutable std::vector<int> m_selected;       // selected rows, ascending
    mutable bool m_selectedValid = false;
    static constexpr int kPaintIntervalMs = 40;
    bool m_paintPaused = false;
    bool m_flushScheduled = false;
};
