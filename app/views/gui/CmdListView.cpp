/*
 * Lists trace items in a table whose model holds plain pointers to them, ordered by item number.
 * AddItem puts an item that belongs at the end into a pending batch, which a zero timer announces
 * to Qt as one insertion; an item with a lower number forces the batch out and is inserted at its
 * place. FlushRows fits the column widths to the batch before the model takes it over, and
 * SelectedRows and CellText call it first so that they see all rows. A selection change passes the
 * topmost selected item to the three detail views.
 */
#include "views/gui/CmdListView.h"

#include <QHeaderView>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <latch>

#include "engine/TraceItem.h"
#include "readers/ReaderInfo.h"
#include "views/Timing.h"
#include "views/gui/ViewHost.h"

// ---- model ----------------------------------------------------------------

int CCmdListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CCmdListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount + (m_showDuration ? 1 : 0);
}

// Only ever turns the Duration column on; taking it away again is left to RecountTiming and Clear,
// which know that no timed item remains.
void CCmdListModel::NoteTiming(const CTraceItem& item)
{
    if (!item.HasTiming)
        return;
    ++m_timed;
    ShowDuration(true);
}

void CCmdListModel::ShowDuration(bool show)
{
    if (show == m_showDuration)
        return;
    if (show) {
        // columnCount() reads m_showDuration, so the flag has to change between the begin and end
        // calls: Qt expects the old count before and the new one after. The end call also makes
        // the view fit the new column to its title.
        beginInsertColumns(QModelIndex(), kColumnCount, kColumnCount);
        m_showDuration = true;
        endInsertColumns();
    } else {
        beginRemoveColumns(QModelIndex(), kColumnCount, kColumnCount);
        m_showDuration = false;
        endRemoveColumns();
    }
}

void CCmdListModel::RecountTiming()
{
    m_timed = 0;
    for (const CTraceItem* item : m_rows)
        m_timed += item->HasTiming ? 1 : 0;
    // Pending items count too, or the column would vanish while the only timed items still wait
    // for the flush.
    for (const CTraceItem* item : m_pending)
        m_timed += item->HasTiming ? 1 : 0;
    ShowDuration(m_timed > 0);
    // The column may have been there already with other texts in it, so its cells are announced as
    // changed for all rows.
    if (m_showDuration && !m_rows.empty())
        emit dataChanged(index(0, kColumnCount), index(static_cast<int>(m_rows.size()) - 1, kColumnCount));
}

const ReaderInfo* CCmdListModel::ReaderOf(const CTraceItem& item) const
{
    return m_host != nullptr ? m_host->GetReader(item.ReaderId) : nullptr;
}

QVariant CCmdListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    const CTraceItem* item = Item(index.row());
    if (item == nullptr || index.column() < 0 || index.column() >= columnCount())
        return {};
    // The index just past the fixed columns is Duration. The range check above lets it through
    // only while the column is shown, so kColumns is not indexed with it.
    if (index.column() == kColumnCount) {
        const std::string d = DurationText(*item);
        return QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
    }
    const std::string s = BuildCellText(*item, ReaderOf(*item), index.column());
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QVariant CCmdListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < columnCount()) {
        if (role == Qt::DisplayRole)
            return QString::fromUtf8(section == kColumnCount ? kDurationColumnTitle : kColumns[section].Title);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return {};
}

bool CCmdListModel::AppendsAtEnd(uint32_t itemId) const
{
    if (itemId == kUnnumberedItem)
        return true;
    // The newest item is the last pending one, or the last row when nothing is pending. With rows
    // up to 7 and pending items up to 9, number 9 goes to the end, while 8 has to be inserted.
    const CTraceItem* last = !m_pending.empty() ? m_pending.back() : (!m_rows.empty() ? m_rows.back() : nullptr);
    return last == nullptr || last->ItemId <= itemId;
}

void CCmdListModel::FlushPending()
{
    if (m_pending.empty())
        return;
    const int first = static_cast<int>(m_rows.size());
    // Qt wants the first and last new row, both inclusive: 10 rows and 3 pending items announce
    // rows 10 to 12.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(m_pending.size()) - 1);
    if (m_rows.empty())
        m_rows.swap(m_pending);  // a whole file's rows: no copy
    else
        m_rows.insert(m_rows.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    endInsertRows();
}

int CCmdListModel::InsertPosition(uint32_t itemId) const
{
    if (m_rows.empty() || m_rows.back()->ItemId <= itemId)
        return static_cast<int>(m_rows.size());
    // upper_bound finds the first row with a greater number, so equal numbers keep the order in
    // which they came: among 3, 5, 5, 8 a new 5 gets position 3. The search relies on ascending
    // rows and does not look at the pending items, so these must be flushed before.
    auto it = std::upper_bound(m_rows.begin(), m_rows.end(), itemId,
                               [](uint32_t id, const CTraceItem* row) { return id < row->ItemId; });
    return static_cast<int>(it - m_rows.begin());
}

void CCmdListModel::InsertRow(int position, CTraceItem* item)
{
    FlushPending();
    beginInsertRows(QModelIndex(), position, position);
    m_rows.insert(m_rows.begin() + position, item);
    endInsertRows();
    NoteTiming(*item);
}

// Expects ascending row numbers without duplicates, as SelectedRows gives them; a repeated number
// would form a second run and remove another row. Numbers outside the list are skipped. Only the
// pointers are dropped, the items are not deleted here.
void CCmdListModel::RemoveRows(const std::vector<int>& ascending)
{
    FlushPending();
    if (ascending.empty())
        return;
    // Contiguous runs, removed from the highest down so the indices still to
    // be removed stay valid. Many scattered runs are compacted in one pass.
    std::vector<std::pair<int, int>> runs;
    for (int r : ascending) {
        if (r < 0 || r >= static_cast<int>(m_rows.size()))
            continue;
        // Rows 2, 3, 4, 7 become the runs 2-4 and 7-7. The loop below removes 7 first; the other
        // way round it would have moved to 4.
        if (!runs.empty() && runs.back().second + 1 == r)
            runs.back().second = r;
        else
            runs.emplace_back(r, r);
    }
    // Each erase moves all rows behind it and each removal is a separate signal, so many runs are
    // cheaper as a single reset. The price is that the reset also clears the view's selection.
    if (runs.size() > 64) {
        beginResetModel();
        std::vector<char> gone(m_rows.size(), 0);
        for (auto [a, b] : runs)
            std::fill(gone.begin() + a, gone.begin() + b + 1, 1);
        size_t out = 0;
        // Kept rows move down in their old order, so the list stays sorted by number. out never
        // passes i, so no row is overwritten before it was read.
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (!gone[i])
                m_rows[out++] = m_rows[i];
        m_rows.resize(out);
        endResetModel();
        // Comes after endResetModel because it may remove the Duration column, which has signals
        // of its own that must not be nested in the reset.
        RecountTiming();
        return;
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        beginRemoveRows(QModelIndex(), it->first, it->second);
        m_rows.erase(m_rows.begin() + it->first, m_rows.begin() + it->second + 1);
        endRemoveRows();
    }
    // With no timed item before the removal there is none after it, and the pass over all rows can
    // be saved.
    if (m_timed)
        RecountTiming();
}

void CCmdListModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    m_rows.shrink_to_fit();
    m_pending.clear();
    m_timed = 0;
    // The reset covers the column change as well, so no separate column removal is announced.
    m_showDuration = false;
    endResetModel();
}

// Counts announced rows only; a pending item cannot be reached by row number until it is flushed.
// A row outside the list gives nullptr.
CTraceItem* CCmdListModel::Item(int row) const
{
    return (row >= 0 && row < static_cast<int>(m_rows.size())) ? m_rows[static_cast<size_t>(row)] : nullptr;
}

// ---- view -----------------------------------------------------------------

CCmdListView::CCmdListView(IViewHost* host, QWidget* parent)
    : QTableView(parent), m_host(host), m_model(new CCmdListModel(host, this))
{
    setModel(m_model);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setSortingEnabled(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    // Fixed rows of one height spare the header from measuring contents, which matters for long
    // lists.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < kColumnCount; ++c)
        FitColumnToTitle(c);

    // setModel creates a new selection model, so this connection has to come after it. The cached
    // rows are dropped first, so that whatever asks for SelectedRows during OnSelectionChanged
    // gets the new ones.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        m_selectedValid = false;
        OnSelectionChanged();
    });
    // The "Duration" column comes with the first row that has timing.
    connect(m_model, &QAbstractItemModel::columnsInserted, this, [this] { FitColumnToTitle(kColumnCount); });
    // Row numbers can shift without a selection signal: a row inserted above selected row 5 makes
    // it row 6. A model reset clears the selection without selectionChanged, so it is covered here
    // too.
    auto invalidate = [this] { m_selectedValid = false; };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(m_model, &QAbstractItemModel::modelReset, this, invalidate);
}

int CCmdListView::TextWidth(const QString& text) const
{
    // Text plus the cell's margins on both sides.
    return fontMetrics().horizontalAdvance(text) + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
}

void CCmdListView::FitColumnToTitle(int column)
{
    const QString title = QString::fromUtf8(column == kColumnCount ? kDurationColumnTitle : kColumns[column].Title);
    const int w = horizontalHeader()->fontMetrics().horizontalAdvance(title) +
                  2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this) + 8;
    horizontalHeader()->resizeSection(column, w);
    // From here on only texts with more characters than the title are measured. The 0 below means
    // that no cell has been measured yet.
    m_longest[static_cast<size_t>(column)] = static_cast<int>(title.size());
    m_widest[static_cast<size_t>(column)] = 0;
}

void CCmdListView::ScheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    // The timer fires when control is back in the event loop, so all items added until then share
    // one flush. If FlushRows has run earlier for another reason, the timer finds nothing pending
    // and does no harm.
    QTimer::singleShot(0, this, [this] {
        m_flushScheduled = false;
        FlushRows();
    });
}

void CCmdListView::AddItem(CTraceItem* item)
{
    if (item == nullptr)
        return;
    // Rows may come in thousands per second: the list is painted at most
    // every few tens of milliseconds while they come, not once per row.
    if (isVisible() && !m_paintPaused) {
        m_paintPaused = true;
        setUpdatesEnabled(false);
        QTimer::singleShot(kPaintIntervalMs, this, [this] {
            m_paintPaused = false;
            FlushRows();
            setUpdatesEnabled(true);
            update();
            viewport()->update();
        });
    }
    // An unnumbered item gets the count of rows and pending items as its number: with 10 rows and
    // 2 pending it becomes 12.
    if (m_model->AppendsAtEnd(item->ItemId)) {
        // After every row whose number is not greater: the end. The row's
        // columns are fitted when the gathered rows are announced.
        if (item->ItemId == kUnnumberedItem)
            item->ItemId = static_cast<uint32_t>(m_model->rowCount() + static_cast<int>(m_model->PendingCount()));
        m_model->AppendPending(item);
        ScheduleFlush();
        return;
    }
    // InsertPosition searches the announced rows only, so the batch has to be among them first.
    // Fitting follows the insertion because InsertRow may bring up the Duration column, which
    // FitCells skips while it is hidden.
    FlushRows();
    m_model->InsertRow(m_model->InsertPosition(item->ItemId), item);
    FitForRow(*item);
}

// Is const, with a cast, so that const readers such as CellText can flush as well.
void CCmdListView::FlushRows() const
{
    if (!m_model->HasPending())
        return;
    // Has to run before FlushPending, which empties the vector that is passed here by reference.
    const_cast<CCmdListView*>(this)->FitRows(m_model->Pending());
    m_model->FlushPending();
}

void CCmdListView::WidenColumn(int column, int chars, const std::string& s)
{
    const size_t ci = static_cast<size_t>(column);
    if (chars <= m_longest[ci])
        return;
    m_longest[ci] = chars;
    // More characters need not mean more pixels: "iiii" can be narrower than "WWW". The maximum
    // keeps the column from shrinking in that case.
    m_widest[ci] = std::max(m_widest[ci], TextWidth(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()))));
    horizontalHeader()->resizeSection(column, m_widest[ci]);
}

namespace {
int Utf8Chars(const std::string& s)
{
    int chars = 0;
    // A continuation byte has the top bits 10. In "5 µs" the second byte of µ is one, so its 5
    // bytes count as 4 characters.
    for (unsigned char ch : s)
        chars += (ch & 0xC0) != 0x80;  // continuation bytes do not count
    return chars;
}
}  // namespace

// Leaves out the last entry of m_longest, the Duration column, which FitRowLengths does not cover
// and the callers compare themselves.
RowLengths CCmdListView::VocabularyLongest() const
{
    RowLengths r{};
    std::copy_n(m_longest.begin(), kColumnCount, r.begin());
    return r;
}

void CCmdListView::FitCells(const CTraceItem& item, const ReaderInfo* reader, int readerChars)
{
    // Auto-fit: a column is measured again only when it receives a text with
    // more characters than any before. The lengths are worked out without
    // building the texts; only a text longer than any before is built, to
    // be measured.
    RowLengths longest = VocabularyLongest();
    // FitRowLengths raises the entries of longest that the item exceeds and returns one bit per
    // raised column: binary 101 means columns 0 and 2. The loop shifts the bits out and stops when
    // none is left.
    uint32_t grown = FitRowLengths(item, readerChars, longest);
    for (int c = 0; grown != 0; ++c, grown >>= 1)
        if ((grown & 1u) != 0)
            WidenColumn(c, longest[static_cast<size_t>(c)], BuildCellText(item, reader, c));
    if (item.HasTiming && m_model->ShowsDuration()) {
        const std::string d = DurationText(item);
        WidenColumn(kColumnCount, Utf8Chars(d), d);
    }
}

void CCmdListView::FitRows(const std::vector<CTraceItem*>& items)
{
    // Row by row in the order the rows came, as if each had been added
    // alone. Many rows at once (a file being opened) are scanned in parts by
    // the threads of the application's pool: each part lists the cells that
    // are longer than every cell before them in that part. Every cell that
    // is longer than all before it in the whole batch is among them, so
    // going through the parts in order and keeping only those longer than
    // the longest so far gives exactly the row-by-row result. The texts and
    // lengths are pure functions of the items and readers, which nobody
    // changes while the user-interface thread waits here.
    struct Grown {
        size_t row;
        int column;  // kColumnCount: "Duration"
        int chars;
    };
    struct Part {
        size_t begin = 0, end = 0;
        std::vector<Grown> grown;
    };
    const bool duration = m_model->ShowsDuration();
    // longest and longestDuration are passed by value, so each part raises its own copies. A part
    // writes nothing but its own grown list, so the threads need no lock.
    auto scan = [this, &items, duration](Part& part, RowLengths longest, int longestDuration) {
        bool haveReader = false;
        uint32_t readerId = 0;
        int readerChars = 0;
        for (size_t i = part.begin; i < part.end; ++i) {
            const CTraceItem& item = *items[i];
            // Neighbouring items often share a reader, so its text length is looked up again only
            // when the reader changes. The flag is needed because 0 may be a real reader id.
            if (!haveReader || item.ReaderId != readerId) {
                readerChars = ReaderTextChars(m_model->ReaderOf(item));
                readerId = item.ReaderId;
                haveReader = true;
            }
            uint32_t grown = FitRowLengths(item, readerChars, longest);
            for (int c = 0; grown != 0; ++c, grown >>= 1)
                if ((grown & 1u) != 0)
                    part.grown.push_back(Grown{i, c, longest[static_cast<size_t>(c)]});
            if (duration && item.HasTiming)
                if (const int n = Utf8Chars(DurationText(item)); n > longestDuration) {
                    longestDuration = n;
                    part.grown.push_back(Grown{i, kColumnCount, n});
                }
        }
    };
    constexpr size_t kRowsPerPart = 65536;
    const size_t threads = std::clamp<size_t>(static_cast<size_t>(QThreadPool::globalInstance()->maxThreadCount()), 1, 8);
    // Rounded up, but at least one part and no more than there are threads: 150001 items make 3
    // parts on a pool of three or more threads, with a chunk of 50001.
    const size_t parts = std::clamp<size_t>((items.size() + kRowsPerPart - 1) / kRowsPerPart, 1, threads);
    std::vector<Part> work(parts);
    const size_t chunk = (items.size() + parts - 1) / parts;
    for (size_t k = 0; k < parts; ++k) {
        // As the chunk is rounded up, the last part can be shorter; the limit cuts it at the end
        // of the items. In the example above it runs from 100002 to 150001.
        work[k].begin = std::min(items.size(), k * chunk);
        work[k].end = std::min(items.size(), (k + 1) * chunk);
    }
    // The first part starts from the longest lengths so far; the others from
    // nothing, as they cannot know what comes before them.
    if (parts > 1) {
        std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
        for (size_t k = 1; k < parts; ++k)
            QThreadPool::globalInstance()->start([&scan, &work, &done, k] {
                scan(work[k], RowLengths{}, 0);
                done.count_down();
            });
        scan(work[0], VocabularyLongest(), m_longest[kColumnCount]);
        // The tasks hold references to scan, work and done on this stack frame, so the function
        // must not go on before all have counted down. The wait also makes their lists visible to
        // this thread.
        done.wait();
    } else {
        scan(work[0], VocabularyLongest(), m_longest[kColumnCount]);
    }
    // Runs on the user-interface thread, since measuring and resizing touch widgets. If the
    // longest was 5, part 0 lists 7 and part 1 lists 3, 6 and 9, only 7 and 9 are built and
    // measured, because WidenColumn raises m_longest on the way.
    for (const Part& part : work)
        for (const Grown& g : part.grown)
            if (g.chars > m_longest[static_cast<size_t>(g.column)]) {
                const CTraceItem& item = *items[g.row];
                WidenColumn(g.column, g.chars,
                            g.column == kColumnCount ? DurationText(item)
                                                     : BuildCellText(item, m_model->ReaderOf(item), g.column));
            }
}

void CCmdListView::FitForRow(const CTraceItem& item)
{
    const ReaderInfo* reader = m_model->ReaderOf(item);
    FitCells(item, reader, ReaderTextChars(reader));
}

void CCmdListView::TimingChanged()
{
    // Comes first because it decides whether the column exists; if it adds the column, the title
    // fit runs before the texts below are compared.
    m_model->RecountTiming();
    if (!m_model->ShowsDuration())
        return;
    // The longest duration text of the rows fits the column.
    const CTraceItem* longest = nullptr;
    size_t chars = 0;
    auto consider = [&](const CTraceItem* item) {
        if (!item->HasTiming)
            return;
        const size_t n = DurationText(*item).size();
        if (n > chars)
            chars = n, longest = item;
    };
    for (int r = 0; r < m_model->rowCount(); ++r)
        consider(m_model->Item(r));
    // Pending items are considered as well, since RecountTiming counted them.
    for (const CTraceItem* item : m_model->Pending())
        consider(item);
    if (longest)
        FitForRow(*longest);
}

void CCmdListView::ClearItems()
{
    m_model->Clear();
    // The Duration column went with the reset; when it returns, columnsInserted fits it to its
    // title and starts its entries afresh.
    for (int c = 0; c < kColumnCount; ++c)
        FitColumnToTitle(c);
}

// The reference points to the cache, which a later call may rebuild, so a caller that changes the
// rows must take a copy.
const std::vector<int>& CCmdListView::SelectedRows() const
{
    // Has to come before the check of m_selectedValid, because inserting the pending rows
    // invalidates the cache.
    FlushRows();
    if (!m_selectedValid) {
        m_selected.clear();
        for (const QItemSelectionRange& r : selectionModel()->selection()) {
            if (r.left() > 0)
                continue;  // whole rows are selected; count each row once
            for (int row = r.top(); row <= r.bottom(); ++row)
                m_selected.push_back(row);
        }
        // The ranges come in no fixed order and may overlap. Sorting and removing duplicates gives
        // GetSelectedItem its order from top to bottom and RemoveRows the input it needs.
        std::sort(m_selected.begin(), m_selected.end());
        m_selected.erase(std::unique(m_selected.begin(), m_selected.end()), m_selected.end());
        m_selectedValid = true;
    }
    return m_selected;
}

// n counts the selected rows, not the rows of the list: with rows 4 and 9 selected, 1 gives the
// item of row 9 and 2 gives nullptr.
CTraceItem* CCmdListView::GetSelectedItem(int n) const
{
    const std::vector<int>& rows = SelectedRows();
    if (n < 0 || static_cast<size_t>(n) >= rows.size())
        return nullptr;
    return m_model->Item(rows[static_cast<size_t>(n)]);
}

void CCmdListView::DeleteSelectedRows()
{
    // Copied, because the signals sent during the removal drop the cache and a handler may have it
    // rebuilt.
    const std::vector<int> rows = SelectedRows();
    m_model->RemoveRows(rows);
    m_selectedValid = false;
}

QString CCmdListView::CellText(int row, int column) const
{
    FlushRows();
    // A row or column outside the table makes an invalid index, for which data() returns an empty
    // value and this an empty string.
    return m_model->data(m_model->index(row, column), Qt::DisplayRole).toString();
}

void CCmdListView::OnSelectionChanged()
{
    int first = -1;
    // Looks only at the top of each range, so selecting a whole long list costs no more than
    // selecting one row.
    for (const QItemSelectionRange& r : selectionModel()->selection())
        if (first < 0 || r.top() < first)
            first = r.top();
    if (first >= 0 && m_host != nullptr) {
        CTraceItem* item = m_model->Item(first);
        auto* v4 = dynamic_cast<IDetailView*>(m_host->GetView(kViewCommand));
        auto* v5 = dynamic_cast<IDetailView*>(m_host->GetView(kViewSend));
        auto* v6 = dynamic_cast<IDetailView*>(m_host->GetView(kViewReceive));
        // The three views change together or not at all, so they cannot show different items. A
        // kind without a view gives nullptr, which dynamic_cast passes on.
        if (item != nullptr && v4 != nullptr && v5 != nullptr && v6 != nullptr) {
            v4->ShowCommand(item);
            v5->ShowBytes(item->DataIn.get(), item->DataInLen);
            v6->ShowBytes(item->DataOut.get(), item->DataOutLen);
        }
    }
    // Also reached when the selection has become empty; the detail views then keep what they show.
    if (m_host != nullptr)
        m_host->ShowCommandTab();
}
