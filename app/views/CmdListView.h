// CCmdListView: the command list. A table over the trace in list order
// (ascending item number, stable), with the 20 columns of the vocabulary,
// and a 21st, "Duration", while some row's item carries timing.
// Rows hold only a link to their item; cell texts are built when shown.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <QColor>

#include <array>
#include <memory>
#include <vector>

#include "engine/ListRows.h"
#include "engine/Views.h"
#include "text/Vocabulary.h"

class IViewHost;
class CFilter;
class CFindPattern;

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
    // The item of a row of the list as shown (the rows the filter keeps).
    CTraceItem* Item(int row) const;
    const ReaderInfo* ReaderOf(const CTraceItem& item) const;
    // Whether the "Duration" column is shown; counted again from the rows.
    bool ShowsDuration() const { return m_showDuration; }
    void RecountTiming();

    // While a filter is set, the model's rows are the rows it keeps, in list
    // order; the others keep their place (and numbers) and come back when the
    // filter goes. nullptr: every row.
    void SetFilter(std::shared_ptr<const CFilter> filter);
    const CFilter* Filter() const { return m_filter.get(); }
    std::shared_ptr<const CFilter> SharedFilter() const { return m_filter; }
    // Every row, shown or not (rows still gathered included).
    int TotalRows() const { return static_cast<int>(m_rows.size() + m_pending.size()); }
    // Every row in list order, shown or not (after FlushPending).
    const std::vector<CTraceItem*>& AllRows() const { return m_rows; }
    // Rows of failed requests get this background and text colour.
    void SetHighlight(bool on, QColor background, QColor text);
    bool Highlighting() const { return m_highlight; }

private:
    // Whether the filter keeps the row at index of m_rows.
    bool Keeps(size_t index) const;
    // The failure rule for a shown row, with the rows after it.
    bool IsFailedRow(int row) const;
    std::vector<CTraceItem*>& Shown() { return m_filter ? m_shown : m_rows; }
    const std::vector<CTraceItem*>& Shown() const { return m_filter ? m_shown : m_rows; }
    void NoteTiming(const CTraceItem& item);
    void ShowDuration(bool show);

    IViewHost* m_host;
    std::vector<CTraceItem*> m_rows;
    std::vector<CTraceItem*> m_pending;
    size_t m_timed = 0;  // rows (pending included) whose item has timing
    bool m_showDuration = false;
    std::shared_ptr<const CFilter> m_filter;
    std::vector<CTraceItem*> m_shown;  // while filtered: the rows kept
    bool m_highlight = false;
    QColor m_failBackground;
    QColor m_failText;
};

class CCmdListView : public QTableView, public ICmdListView, public IListRows {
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
    // Rows shown (while a filter is on, the rows it keeps).
    int RowCount() const override
    {
        FlushRows();
        return m_model->rowCount();
    }
    // Every row, shown or hidden by the filter.
    int TotalRowCount() const { return m_model->TotalRows(); }
    const std::vector<CTraceItem*>& AllRows() const override
    {
        FlushRows();
        return m_model->AllRows();
    }
    CTraceItem* RowItem(int row) const override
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

    // ---- filter, find, follow, highlight ----------------------------------
    // Shows only the rows the filter keeps (nullptr or an empty filter: all).
    // The selection keeps the selected rows that stay shown.
    void SetFilter(std::shared_ptr<const CFilter> filter);
    bool IsFiltered() const override { return m_model->Filter() != nullptr; }
    // The filter on (for the commands that act on what is shown, such as an
    // export of "the current filter"); nullptr while every row is shown.
    std::shared_ptr<const CFilter> CurrentFilter() const { return m_model->SharedFilter(); }
    // The next shown row after (or, backwards, before) the current row that
    // matches, wrapping round the list; -1 when none does. wrapped tells
    // whether the search went past the end (or start).
    int FindRow(const CFindPattern& pattern, bool forward, bool* wrapped = nullptr) const;
    // Makes the row the only selected and the current one, and shows it.
    void GoToRow(int row);
    // Follow New Rows: while a recording runs and the list shows its last
    // row, new rows are scrolled into view.
    void SetFollowNewRows(bool on) { m_follow = on; }
    bool FollowNewRows() const { return m_follow; }
    void SetRecording(bool on) { m_recording = on; }
    // Highlight Failures: failed requests get a background of their own,
    // chosen for the palette (light or dark).
    void SetHighlightFailures(bool on);
    bool HighlightFailures() const { return m_model->Highlighting(); }
    static QColor FailureBackground(const QPalette& palette);
    static QColor FailureText(const QPalette& palette);
    // Columns the user sized by hand keep their width until this is called
    // (File New): they are fitted to their titles again.
    void ForgetUserWidths();
    bool HasUserWidth(int column) const { return column >= 0 && column < kAllColumns && m_userWidth[static_cast<size_t>(column)]; }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void changeEvent(QEvent* event) override;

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
    bool m_follow = true;
    bool m_recording = false;
    bool m_atEndBeforeInsert = false;
    bool m_sizingColumns = false;  // our own resizes, not the user's
    std::array<bool, kAllColumns> m_userWidth{};
};
