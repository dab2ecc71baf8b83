// CCmdListView: the command list. A table over the trace in list order
// (ascending item number, stable), with the 20 columns of the vocabulary,
// and a 21st, "Duration", while some row's item carries timing.
// Rows hold only a link to their item; cell texts are built when shown.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <QColor>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/ListRows.h"
#include "engine/Views.h"
#include "filter/Filter.h"
#include "text/TimeDisplay.h"
#include "text/Vocabulary.h"

class IViewHost;
class QMenu;
class QTimer;
class CFilter;
class CFindPattern;

class CCmdListModel : public QAbstractTableModel, public IItemMarks {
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
    void AppendPending(CItemRef row)
    {
        m_pending.push_back(row);
        NoteTiming(row);
    }
    // Rows of an opened trace's items first..first+n-1, all at the end.
    void AppendStorePending(const CStoreItems& items, uint32_t first, uint32_t n);
    bool HasPending() const { return !m_pending.empty(); }
    size_t PendingCount() const { return m_pending.size(); }
    const CRowRefs& Pending() const { return m_pending; }
    void FlushPending();
    void RemoveRows(const std::vector<int>& ascending);
    void Clear();
    // The item of a row of the list as shown (the rows the filter keeps).
    CTraceItem* Item(int row) const;
    // The link of a shown row to its item (an empty link outside).
    CItemRef RowRef(int row) const;
    const ReaderInfo* ReaderOf(const CTraceItem& item) const;
    const ReaderInfo* ReaderById(uint32_t id) const;
    // Whether the "Duration" column is shown; counted again from the rows.
    bool ShowsDuration() const { return m_showDuration; }
    void RecountTiming();
    // The "Info" column (the decoder's one line per row), after the others:
    // its model column, or -1 while it is not part of the list.
    void SetShowInfo(bool show);
    bool ShowsInfo() const { return m_showInfo; }
    int InfoColumn() const { return m_showInfo ? kColumnCount + (m_showDuration ? 1 : 0) : -1; }
    int DurationColumn() const { return m_showDuration ? kColumnCount : -1; }
    // How the "Time" column shows the time.
    void SetTimeDisplay(TimeDisplay display);
    TimeDisplay GetTimeDisplay() const { return m_time; }

    // While a filter is set, the model's rows are the rows it keeps, in list
    // order; the others keep their place (and numbers) and come back when the
    // filter goes. nullptr: every row.
    void SetFilter(std::shared_ptr<const CFilter> filter);
    const CFilter* Filter() const { return m_filter.get(); }
    std::shared_ptr<const CFilter> SharedFilter() const { return m_filter; }
    // Every row, shown or not (rows still gathered included).
    int TotalRows() const { return static_cast<int>(m_rows.size() + m_pending.size()); }
    // Every row in list order, shown or not (after FlushPending).
    const CRowRefs& AllRows() const { return m_rows; }
    // The rows shown, in list order.
    const CRowRefs& ShownRows() const { return Shown(); }
    // Counts the changes of the rows other than rows added at the end (a row
    // between others, rows removed, a new filter, a clear).
    uint64_t Edits() const { return m_edits; }
    // Sets a filter with the rows it keeps of the first sifted rows (in list
    // order), worked out beforehand; the rows after those are sifted here.
    void SetFilterResult(std::shared_ptr<const CFilter> filter, std::vector<CItemRef> kept, size_t sifted);
    // Rows of failed requests get this background and text colour.
    void SetHighlight(bool on, QColor background, QColor text);
    bool Highlighting() const { return m_highlight; }
    // Marks of rows (Edit > Mark): kept by item while it is in the list.
    bool IsMarked(const CTraceItem& item) const override { return m_marked.count(&item) != 0; }
    void SetMarked(const std::vector<CTraceItem*>& items, bool on);
    size_t MarkedCount() const { return m_marked.size(); }
    void SetMarkColours(QColor background, QColor text);

    // The reader of each item of a walk over many rows, looked up once per
    // run of rows of the same reader (the host's lookup takes a lock). For
    // one thread; the readers do not change while the walk goes on.
    class CReaderLookup {
    public:
        explicit CReaderLookup(const CCmdListModel& model) : m_model(model) {}
        const ReaderInfo* Of(const CTraceItem& item);

    private:
        const CCmdListModel& m_model;
        bool m_have = false;
        uint32_t m_id = 0;
        const ReaderInfo* m_reader = nullptr;
    };

private:
    // Whether the filter keeps the row at index of m_rows.
    bool Keeps(size_t index) const;
    bool Keeps(size_t index, CReaderLookup& readers) const;
    // The failure rule for a shown row, with the rows after it.
    bool IsFailedRow(int row) const;
    CRowRefs& Shown() { return m_filter ? m_shown : m_rows; }
    const CRowRefs& Shown() const { return m_filter ? m_shown : m_rows; }
    void NoteTiming(const CItemRef& row);
    void ShowDuration(bool show);

    IViewHost* m_host;
    // The rows link to their items (an opened trace's items by index: an
    // item is made only when its row is looked at). A trace's or a
    // recording's rows in store order take no memory per row until an edit
    // or a row between others (CRowRefs).
    CRowRefs m_rows;
    CRowRefs m_pending;
    size_t m_timed = 0;  // rows (pending included) whose item has timing
    bool m_showDuration = false;
    bool m_showInfo = false;
    TimeDisplay m_time = TimeDisplay::TimeOfDay;
    std::shared_ptr<const CFilter> m_filter;
    CRowRefs m_shown;  // while filtered: the rows kept
    uint64_t m_edits = 0;
    std::unordered_set<const CTraceItem*> m_marked;
    QColor m_markBackground, m_markText;
    bool m_highlight = false;
    QColor m_failBackground;
    QColor m_failText;
};

class CCmdListView : public QTableView, public ICmdListView, public IListRows {
    Q_OBJECT
public:
    explicit CCmdListView(IViewHost* host, QWidget* parent = nullptr);
    ~CCmdListView() override;

    void AddItem(CTraceItem* item) override;
    void AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n) override;
    void AddItems(CTraceItem* const* items, size_t n) override;
    void ClearItems() override;
    CTraceItem* GetSelectedItem(int n) const override;
    CItemRef SelectedRef(int n) const override;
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
    const CRowRefs& AllRows() const override
    {
        FlushRows();
        return m_model->AllRows();
    }
    CTraceItem* RowItem(int row) const override
    {
        FlushRows();
        return m_model->Item(row);
    }
    CItemRef RowRef(int row) const override
    {
        FlushRows();
        return m_model->RowRef(row);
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

    // ---- find and filters beside the event loop (CmdListSearch.cpp) -------
    // On a long list (kBackgroundRows rows or more) a find or a filter goes
    // on in threads of its own while the window keeps answering, with
    // searchProgress every few tenths of a second; it ends with findFinished
    // (row -1: none matched) or filterFinished (the filter is then on), or
    // with searchCancelled. On a shorter list it is done at once (the signal
    // comes before the call returns). A new search, a clear, rows removed or
    // a row that comes between others cancel the one under way.
    static constexpr int kBackgroundRows = 65536;
    void StartFind(const CFindPattern& pattern, bool forward);
    void StartFilter(std::shared_ptr<const CFilter> filter);
    void CancelSearch();
    bool Searching() const;
    int SearchProgress() const;  // percent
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
    bool HasUserWidth(int column) const
    {
        return column >= 0 && column < kAllColumns && column != m_model->InfoColumn() &&
               m_userWidth[static_cast<size_t>(column)];
    }

    // ---- columns of one's own (CmdListColumns.cpp) --------------------------
    // A column by its key (its title: the vocabulary's twenty, "Duration",
    // "Info"), whether it is shown and the width the user gave it (-1: the
    // list fits it). A layout lists every key once, in the order shown.
    struct ColumnState {
        QString Key;
        bool Visible = true;
        int Width = -1;
        bool operator==(const ColumnState&) const = default;
    };
    using ColumnLayout = std::vector<ColumnState>;
    static QStringList ColumnKeys();
    // The twenty columns in their order, then "Duration" (while some item
    // has timing); "Info" hidden. The layout of a new installation.
    static ColumnLayout ClassicLayout();
    // Item, Time, Reader, Info, Cmd. ret, Duration, Status info, Command,
    // Data In, Data Out; the others hidden.
    static ColumnLayout AnalysisLayout();
    // Any list of keys is made whole: unknown keys are dropped, missing
    // ones added hidden at the end (the Classic order).
    void SetColumnLayout(const ColumnLayout& layout);
    const ColumnLayout& GetColumnLayout() const { return m_layout; }
    // "key=1,-1;key=0,120;..." for the settings; a text that cannot be read
    // leaves the layout as it is (false).
    QString ColumnLayoutText() const;
    bool SetColumnLayoutText(const QString& text);
    void SetColumnShown(const QString& key, bool shown);
    bool ColumnShown(const QString& key) const;
    // Moves a column one place left (-1) or right (+1) among those shown.
    void MoveColumn(const QString& key, int step);
    // The model column of a key now, or -1 (Duration without timing, Info
    // while hidden).
    int ModelColumn(const QString& key) const;
    QString ColumnKey(int modelColumn) const;
    // The columns' menu (the header's context menu and View > Columns):
    // one checkable entry per column, the layouts, moving the column at.
    void FillColumnsMenu(QMenu* menu, const QString& at);
    // How the "Time" column shows the time.
    void SetTimeDisplay(TimeDisplay display);
    TimeDisplay GetTimeDisplay() const { return m_model->GetTimeDisplay(); }

    // ---- marks, copies, filters from cells (CmdListActions.cpp) -------------
    // Marks the selected rows, or unmarks them when all are marked already.
    void ToggleMarkSelected();
    size_t MarkedCount() const { return m_model->MarkedCount(); }
    bool IsRowMarked(int row) const
    {
        const CTraceItem* item = RowItem(row);
        return item != nullptr && m_model->IsMarked(*item);
    }
    // The next (previous) marked row shown after (before) the current one,
    // round the list; -1 when none.
    int NextMarkedRow(bool forward) const;
    // The row of an item number among the rows shown, or -1.
    int RowOfItem(uint32_t itemId) const;
    // The row of the item the row pairs with (a GET RESPONSE and the
    // command it answers, the parts of a chained command), or -1.
    int PairedRow(int row) const;
    // The selected rows as text: the cells shown, TAB between them, one
    // line per row; as hex: the input and output bytes of each row.
    QString SelectedRowsText() const;
    QString SelectedRowsHex() const;
    // An expression that keeps the rows with the same value as the cell
    // ("ins == 20", "sw == 63C2", "reader == 1", text == "..." otherwise).
    QString CellFilterExpression(int row, int column) const;
    // The list's context menu (at a cell), filled by the main window.
    QModelIndex ContextIndex() const { return m_contextIndex; }

signals:
    void findFinished(int row, bool wrapped);
    void filterFinished();
    void searchProgress(int percent);
    void searchCancelled();
    // The columns' layout changed (for the settings).
    void columnsChanged();
    // A context menu was asked for at that cell (invalid: no cell).
    void contextMenuAt(const QModelIndex& index, const QPoint& globalPos);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct CSearch;
    void ConnectSearch();
    void StartSearch(std::unique_ptr<CSearch> search);
    void FinishSearch(uint64_t generation);
    // Runs change (which sets the model's filter) keeping the selected rows
    // and the current row that stay shown.
    void ChangeFilter(const std::function<void()>& change);
    void OnSelectionChanged();
    void ScheduleFlush();
    void PausePainting();
    void FitForRow(const CTraceItem& item);
    void FitFirstContent(const CTraceItem& item);
    void FitRows(const CRowRefs& rows);
    void FitCells(const CTraceItem& item, const ReaderInfo* reader, int readerChars);
    RowLengths VocabularyLongest() const;
    void WidenColumn(int column, int chars, const std::string& text);
    void FitColumnToTitle(int column);
    int TextWidth(const QString& text) const;
    const std::vector<int>& SelectedRows() const;
    void SetUpColumns();
    void ApplyLayout();
    void TakeLayoutFromHeader();
    void FitInfoColumn();
    bool InfoWidthGiven() const;
    void ScheduleInfoFit();
    void FitInfoToView();
    void RefitColumn(int column);

    IViewHost* m_host;
    CCmdListModel* m_model;
    // The vocabulary's columns, then "Duration".
    static constexpr int kAllColumns = kColumnCount + 1;
    std::array<int, kAllColumns> m_longest{};
    std::array<int, kAllColumns> m_widest{};  // widest content measured (pixels)
    mutable std::vector<int> m_selected;      // selected rows, ascending
    mutable bool m_selectedValid = false;
    static constexpr int kPaintIntervalMs = 40;
    bool m_paintPaused = false;
    bool m_flushScheduled = false;
    bool m_follow = true;
    bool m_recording = false;
    bool m_atEndBeforeInsert = false;
    bool m_sizingColumns = false;  // our own resizes, not the user's
    std::array<bool, kAllColumns> m_userWidth{};
    ColumnLayout m_layout;
    QModelIndex m_contextIndex;
    bool m_applyingLayout = false;
    static constexpr int kInfoMaxChars = 90;  // the widest Info gets by itself
    int m_infoWidest = 0;                     // widest summary measured (pixels)
    bool m_infoFitScheduled = false;
    // The reader ids the rows carry (noted as rows come, kept until the
    // list is cleared), for the searches beside the event loop.
    std::vector<uint32_t> m_readerIds;
    void NoteReaderId(uint32_t id);
    std::unique_ptr<CSearch> m_search;
    uint64_t m_searchGeneration = 0;
    QTimer* m_searchTimer = nullptr;
    static constexpr int kSearchProgressMs = 100;
};
