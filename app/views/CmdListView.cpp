#include "views/CmdListView.h"
#include "views/CmdListSearch.h"

#include "engine/RowList.h"

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <latch>
#include <thread>
#include <unordered_set>

#include "decode/Decode.h"
#include "filter/Filter.h"
#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "decode/Summary.h"
#include "text/Timing.h"
#include "views/ViewHost.h"

// ---- model ----------------------------------------------------------------

int CCmdListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(Shown().size());
}

int CCmdListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount + (m_showDuration ? 1 : 0) + (m_showInfo ? 1 : 0);
}

void CCmdListModel::SetShowInfo(bool show)
{
    if (show == m_showInfo)
        return;
    const int at = kColumnCount + (m_showDuration ? 1 : 0);
    if (show) {
        beginInsertColumns(QModelIndex(), at, at);
        m_showInfo = true;
        endInsertColumns();
    } else {
        beginRemoveColumns(QModelIndex(), at, at);
        m_showInfo = false;
        endRemoveColumns();
    }
}

void CCmdListModel::SetTimeDisplay(TimeDisplay display)
{
    if (display == m_time)
        return;
    m_time = display;
    if (rowCount() > 0)
        emit dataChanged(index(0, 1), index(rowCount() - 1, 1), {Qt::DisplayRole});
}

void CCmdListModel::NoteTiming(const CItemRef& row)
{
    if (!row.HasTiming())
        return;
    ++m_timed;
    ShowDuration(true);
}

void CCmdListModel::ShowDuration(bool show)
{
    if (show == m_showDuration)
        return;
    if (show) {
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
    for (const CItemRef& row : m_rows)
        m_timed += row.HasTiming() ? 1 : 0;
    for (const CItemRef& row : m_pending)
        m_timed += row.HasTiming() ? 1 : 0;
    ShowDuration(m_timed > 0);
    if (m_showDuration && rowCount() > 0)
        emit dataChanged(index(0, kColumnCount), index(rowCount() - 1, kColumnCount));
}

const ReaderInfo* CCmdListModel::ReaderById(uint32_t id) const
{
    return m_host != nullptr ? m_host->GetReader(id) : nullptr;
}

const ReaderInfo* CCmdListModel::ReaderOf(const CTraceItem& item) const
{
    return m_host != nullptr ? m_host->GetReader(item.ReaderId) : nullptr;
}

QVariant CCmdListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (!m_marked.empty() && (role == Qt::BackgroundRole || role == Qt::ForegroundRole)) {
        const CTraceItem* item = Item(index.row());
        if (item != nullptr && IsMarked(*item))
            return role == Qt::BackgroundRole ? m_markBackground : m_markText;
    }
    if (m_highlight &&
        (role == Qt::BackgroundRole || role == Qt::ForegroundRole || role == Qt::AccessibleDescriptionRole)) {
        const CTraceItem* item = Item(index.row());
        if (item == nullptr || !IsFailedRow(index.row()))
            return {};
        if (role == Qt::AccessibleDescriptionRole)
            return QStringLiteral("failed");
        return role == Qt::BackgroundRole ? m_failBackground : m_failText;
    }
    if (role != Qt::DisplayRole)
        return {};
    const CTraceItem* item = Item(index.row());
    if (item == nullptr || index.column() < 0 || index.column() >= columnCount())
        return {};
    if (index.column() == InfoColumn()) {
        const std::string d = ItemSummary(*item);
        return QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
    }
    if (index.column() == kColumnCount) {
        const std::string d = DurationText(*item);
        return QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
    }
    if (index.column() == 1 && m_time != TimeDisplay::TimeOfDay) {
        const CTraceItem* first = !m_rows.empty() ? m_rows.front().get() : Item(0);
        const CTraceItem* previous = index.row() > 0 ? Item(index.row() - 1) : nullptr;
        const std::string d = TimeDisplayText(*item, m_time, first, previous);
        return QString::fromUtf8(d.data(), static_cast<qsizetype>(d.size()));
    }
    const std::string s = BuildCellText(*item, ReaderOf(*item), index.column());
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QVariant CCmdListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < columnCount()) {
        if (role == Qt::DisplayRole)
            return QString::fromUtf8(section == InfoColumn()   ? kInfoColumnTitle
                                     : section == kColumnCount ? kDurationColumnTitle
                                                               : kColumns[section].Title);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return {};
}

bool CCmdListModel::AppendsAtEnd(uint32_t itemId) const
{
    if (itemId == kUnnumberedItem)
        return true;
    if (m_pending.empty() && m_rows.empty())
        return true;
    const CItemRef last = !m_pending.empty() ? m_pending.back() : m_rows.back();
    return last.ItemId() <= itemId;
}

const ReaderInfo* CCmdListModel::CReaderLookup::Of(const CTraceItem& item)
{
    if (!m_have || item.ReaderId != m_id) {
        m_reader = m_model.ReaderOf(item);
        m_id = item.ReaderId;
        m_have = true;
    }
    return m_reader;
}

bool CCmdListModel::Keeps(size_t index) const
{
    CReaderLookup readers(*this);
    return Keeps(index, readers);
}

bool CCmdListModel::Keeps(size_t index, CReaderLookup& readers) const
{
    if (m_filter == nullptr)
        return true;
    // In list order, so that `failed` sees the rows after this one.
    const CDecodeRowRefs list(m_rows);
    const CTraceItem* item = list.GetDecodeItem(index);
    return item != nullptr && m_filter->Matches(list, index, readers.Of(*item));
}

bool CCmdListModel::IsFailedRow(int row) const
{
    const CTraceItem* item = Item(row);
    if (item == nullptr)
        return false;
    // The row's place among all rows (the shown ones are a part of them).
    size_t index = static_cast<size_t>(row);
    if (m_filter) {
        auto it = std::lower_bound(m_rows.begin(), m_rows.end(), item->ItemId,
                                   [](const CItemRef& r, uint32_t id) { return r.ItemId() < id; });
        while (it != m_rows.end() && it->get() != item && it->ItemId() == item->ItemId)
            ++it;
        if (it == m_rows.end() || it->get() != item)
            return IsFailedItem(*item);
        index = static_cast<size_t>(it - m_rows.begin());
    } else if (index >= m_rows.size()) {
        return IsFailedItem(*item);
    }
    return IsFailedItem(CDecodeRowRefs(m_rows), index);
}

void CCmdListModel::FlushPending()
{
    if (m_pending.empty())
        return;
    if (m_filter) {
        // Every row joins the list; the view learns of those the filter keeps.
        std::vector<CItemRef> kept;
        const size_t from = m_rows.size();
        m_rows.append(m_pending);
        m_pending.clear();
        CReaderLookup readers(*this);
        for (size_t i = from; i < m_rows.size(); ++i)
            if (Keeps(i, readers))
                kept.push_back(m_rows[i]);
        if (kept.empty())
            return;
        const int at = static_cast<int>(m_shown.size());
        beginInsertRows(QModelIndex(), at, at + static_cast<int>(kept.size()) - 1);
        m_shown.append(kept.begin(), kept.end());
        endInsertRows();
        return;
    }
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(m_pending.size()) - 1);
    if (m_rows.empty())
        m_rows.swap(m_pending);  // a whole file's rows: no copy
    else
        m_rows.append(m_pending);
    m_pending.clear();
    endInsertRows();
}

int CCmdListModel::InsertPosition(uint32_t itemId) const
{
    return static_cast<int>(RowInsertPosition(m_rows, itemId));
}

void CCmdListModel::InsertRow(int position, CTraceItem* item)
{
    FlushPending();
    ++m_edits;
    if (m_filter) {
        std::vector<CItemRef>& rows = m_rows.Edit();
        rows.insert(rows.begin() + position, item);
        NoteTiming(item);
        if (!Keeps(static_cast<size_t>(position)))
            return;
        // Among the rows kept, after every row whose number is not greater.
        auto it = std::upper_bound(m_shown.begin(), m_shown.end(), item->ItemId,
                                   [](uint32_t id, const CItemRef& row) { return id < row.ItemId(); });
        const int at = static_cast<int>(it - m_shown.begin());
        beginInsertRows(QModelIndex(), at, at);
        std::vector<CItemRef>& shown = m_shown.Edit();
        shown.insert(shown.begin() + at, item);
        endInsertRows();
        return;
    }
    beginInsertRows(QModelIndex(), position, position);
    std::vector<CItemRef>& rows = m_rows.Edit();
    rows.insert(rows.begin() + position, item);
    endInsertRows();
    NoteTiming(item);
}

void CCmdListModel::RemoveRows(const std::vector<int>& ascending)
{
    FlushPending();
    if (ascending.empty())
        return;
    ++m_edits;
    std::vector<CItemRef>& rows = Shown().Edit();  // the rows as shown
    if (!m_marked.empty()) {
        // Only made items are marked: a view of one that was not made is
        // in no mark.
        CStoreItemView view;
        for (int r : ascending)
            if (r >= 0 && r < static_cast<int>(rows.size()))
                m_marked.erase(rows[static_cast<size_t>(r)].Peek(view));
    }
    if (m_filter) {
        // The same items leave the whole list.
        std::unordered_set<uint64_t> gone;
        for (int r : ascending)
            if (r >= 0 && r < static_cast<int>(m_shown.size()))
                gone.insert(m_shown[static_cast<size_t>(r)].Bits());
        std::vector<CItemRef>& all = m_rows.Edit();
        all.erase(
            std::remove_if(all.begin(), all.end(), [&gone](const CItemRef& i) { return gone.count(i.Bits()) != 0; }),
            all.end());
    }
    // Contiguous runs, removed from the highest down so the indices still to
    // be removed stay valid. Many scattered runs are compacted in one pass.
    std::vector<std::pair<int, int>> runs;
    for (int r : ascending) {
        if (r < 0 || r >= static_cast<int>(rows.size()))
            continue;
        if (!runs.empty() && runs.back().second + 1 == r)
            runs.back().second = r;
        else
            runs.emplace_back(r, r);
    }
    if (runs.size() > 64) {
        beginResetModel();
        std::vector<char> gone(rows.size(), 0);
        for (auto [a, b] : runs)
            std::fill(gone.begin() + a, gone.begin() + b + 1, 1);
        size_t out = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (!gone[i])
                rows[out++] = rows[i];
        rows.resize(out);
        endResetModel();
        RecountTiming();
        return;
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        beginRemoveRows(QModelIndex(), it->first, it->second);
        rows.erase(rows.begin() + it->first, rows.begin() + it->second + 1);
        endRemoveRows();
    }
    if (m_timed)
        RecountTiming();
}

void CCmdListModel::Clear()
{
    beginResetModel();
    ++m_edits;
    m_rows.clear();
    m_rows.shrink_to_fit();
    m_shown.clear();
    m_shown.shrink_to_fit();
    m_pending.clear();
    m_marked.clear();
    m_timed = 0;
    m_showDuration = false;
    endResetModel();
}

CTraceItem* CCmdListModel::Item(int row) const
{
    const CRowRefs& rows = Shown();
    return (row >= 0 && row < static_cast<int>(rows.size())) ? rows[static_cast<size_t>(row)].get() : nullptr;
}

CItemRef CCmdListModel::RowRef(int row) const
{
    const CRowRefs& rows = Shown();
    return (row >= 0 && row < static_cast<int>(rows.size())) ? rows[static_cast<size_t>(row)] : CItemRef();
}

void CCmdListModel::AppendStorePending(const CStoreItems& items, uint32_t first, uint32_t n)
{
    for (uint32_t k = first; k < first + n; ++k) {
        const CItemRef row = items.Ref(k);
        m_pending.push_back(row);
        NoteTiming(row);
    }
}

void CCmdListModel::SetFilter(std::shared_ptr<const CFilter> filter)
{
    if (filter != nullptr && filter->IsEmpty())
        filter.reset();
    FlushPending();
    beginResetModel();
    ++m_edits;
    m_filter = std::move(filter);
    m_shown.clear();
    if (m_filter) {
        // Items do not change meanwhile; a long list is sifted by several
        // threads, each keeping its part in order.
        const size_t n = m_rows.size();
        const size_t threads = n < 50000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
        std::vector<std::vector<CItemRef>> parts(threads);
        auto sift = [this, n, threads, &parts](size_t k) {
            const size_t begin = n * k / threads, end = n * (k + 1) / threads;
            CReaderLookup readers(*this);
            for (size_t i = begin; i < end; ++i)
                if (Keeps(i, readers))
                    parts[k].push_back(m_rows[i]);
        };
        std::vector<std::thread> workers;
        for (size_t k = 1; k < threads; ++k)
            workers.emplace_back(sift, k);
        sift(0);
        for (auto& w : workers)
            w.join();
        for (const auto& part : parts)
            m_shown.append(part.begin(), part.end());
    } else {
        m_shown.shrink_to_fit();
    }
    endResetModel();
}

void CCmdListModel::SetHighlight(bool on, QColor background, QColor text)
{
    m_highlight = on;
    m_failBackground = background;
    m_failText = text;
    if (!Shown().empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1),
                         {Qt::BackgroundRole, Qt::ForegroundRole});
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
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < kColumnCount; ++c)
        FitColumnToTitle(c);
    SetUpColumns();
    ConnectSearch();

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        m_selectedValid = false;
        OnSelectionChanged();
    });
    // The "Duration" column comes with the first row that has timing.
    connect(m_model, &QAbstractItemModel::columnsInserted, this, [this](const QModelIndex&, int first, int) {
        if (first == m_model->DurationColumn())
            FitColumnToTitle(kColumnCount);
        ApplyLayout();
        ScheduleInfoFit();
    });
    connect(m_model, &QAbstractItemModel::columnsRemoved, this, [this] { ApplyLayout(); });
    auto invalidate = [this] { m_selectedValid = false; };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(m_model, &QAbstractItemModel::modelReset, this, invalidate);
    // "Info" fits the summaries of the rows that come into view.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { ScheduleInfoFit(); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { ScheduleInfoFit(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { ScheduleInfoFit(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { ScheduleInfoFit(); });

    // A width the user gives a column by hand stays until File New.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
        if (!m_sizingColumns && !m_applyingLayout && column >= 0 && column < kAllColumns &&
            column != m_model->InfoColumn())
            m_userWidth[static_cast<size_t>(column)] = true;
    });
    // Follow New Rows: rows that come while the last row is in view keep
    // the newest row in view; a user who scrolled away is left there.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex&, int first, int) {
        const QScrollBar* bar = verticalScrollBar();
        m_atEndBeforeInsert = m_follow && m_recording && first >= m_model->rowCount() && bar->value() >= bar->maximum();
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] {
        if (m_atEndBeforeInsert)
            scrollToBottom();
        m_atEndBeforeInsert = false;
    });
}

int CCmdListView::TextWidth(const QString& text) const
{
    // Text plus the cell's margins on both sides.
    return fontMetrics().horizontalAdvance(text) +
           2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
}

void CCmdListView::FitColumnToTitle(int column)
{
    const QString title = QString::fromUtf8(column == kColumnCount ? kDurationColumnTitle : kColumns[column].Title);
    const int w = horizontalHeader()->fontMetrics().horizontalAdvance(title) +
                  2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this) + 8;
    m_sizingColumns = true;
    horizontalHeader()->resizeSection(column, w);
    m_sizingColumns = false;
    m_longest[static_cast<size_t>(column)] = static_cast<int>(title.size());
    m_widest[static_cast<size_t>(column)] = 0;
}

void CCmdListView::ScheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_flushScheduled = false;
        FlushRows();
    });
}

void CCmdListView::PausePainting()
{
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
}

void CCmdListView::AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n)
{
    if (n == 0)
        return;
    if (!items.InListOrder() || !m_model->AppendsAtEnd(items.Ref(first).ItemId())) {
        ICmdListView::AddStoreItems(items, first, n);
        return;
    }
    // Rows in order, linked by index: no item is made until it is shown.
    PausePainting();
    m_model->AppendStorePending(items, first, n);
    ScheduleFlush();
}

void CCmdListView::AddItem(CTraceItem* item)
{
    if (item == nullptr)
        return;
    PausePainting();
    if (m_model->AppendsAtEnd(item->ItemId)) {
        // After every row whose number is not greater: the end. The row's
        // columns are fitted when the gathered rows are announced.
        // Its number is its place among all rows, shown or hidden by the
        // filter (as in the headless list).
        if (item->ItemId == kUnnumberedItem)
            item->ItemId = static_cast<uint32_t>(m_model->TotalRows());
        m_model->AppendPending(item);
        ScheduleFlush();
        return;
    }
    FlushRows();
    m_model->InsertRow(m_model->InsertPosition(item->ItemId), item);
    FitForRow(*item);
}

void CCmdListView::AddItems(CTraceItem* const* items, size_t n)
{
    // A recording's batch: the rows that go to the end (all of them, as a
    // rule) join the list in one insertion, announced at once, so that the
    // filter, Follow New Rows and the counts of the status bar see the batch
    // as one step. A row that belongs between others is added on its own,
    // after the rows before it.
    PausePainting();
    for (size_t i = 0; i < n; ++i) {
        CTraceItem* item = items[i];
        if (item == nullptr)
            continue;
        if (!m_model->AppendsAtEnd(item->ItemId)) {
            FlushRows();
            m_model->InsertRow(m_model->InsertPosition(item->ItemId), item);
            FitForRow(*item);
            continue;
        }
        if (item->ItemId == kUnnumberedItem)
            item->ItemId = static_cast<uint32_t>(m_model->TotalRows());
        m_model->AppendPending(item);
    }
    FlushRows();
}

void CCmdListView::FlushRows() const
{
    if (!m_model->HasPending())
        return;
    const_cast<CCmdListView*>(this)->FitRows(m_model->Pending());
    m_model->FlushPending();
}

void CCmdListView::WidenColumn(int column, int chars, const std::string& s)
{
    const size_t ci = static_cast<size_t>(column);
    if (chars <= m_longest[ci])
        return;
    m_longest[ci] = chars;
    m_widest[ci] = std::max(m_widest[ci], TextWidth(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()))));
    if (m_userWidth[ci])
        return;  // the user's width stays
    m_sizingColumns = true;
    horizontalHeader()->resizeSection(column, m_widest[ci]);
    m_sizingColumns = false;
}

namespace {
int Utf8Chars(const std::string& s)
{
    int chars = 0;
    for (unsigned char ch : s)
        chars += (ch & 0xC0) != 0x80;  // continuation bytes do not count
    return chars;
}
}  // namespace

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
    uint32_t grown = FitRowLengths(item, readerChars, longest);
    for (int c = 0; grown != 0; ++c, grown >>= 1)
        if ((grown & 1u) != 0)
            WidenColumn(c, longest[static_cast<size_t>(c)], BuildCellText(item, reader, c));
    if (item.HasTiming && m_model->ShowsDuration()) {
        const std::string d = DurationText(item);
        WidenColumn(kColumnCount, Utf8Chars(d), d);
    }
}

void CCmdListView::FitRows(const CRowRefs& items)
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
        std::vector<uint32_t> readerIds;  // the readers met, each once
    };
    const bool duration = m_model->ShowsDuration();
    auto scan = [this, &items, duration](Part& part, RowLengths longest, int longestDuration) {
        bool haveReader = false;
        uint32_t readerId = 0;
        int readerChars = 0;
        CStoreItemView view;  // an item that was not made is read where it lies
        for (size_t i = part.begin; i < part.end; ++i) {
            const CTraceItem* p = items[i].Peek(view);
            if (p == nullptr)
                continue;
            const CTraceItem& item = *p;
            if (!haveReader || item.ReaderId != readerId) {
                readerChars = ReaderTextChars(m_model->ReaderOf(item));
                readerId = item.ReaderId;
                haveReader = true;
                if (std::find(part.readerIds.begin(), part.readerIds.end(), readerId) == part.readerIds.end())
                    part.readerIds.push_back(readerId);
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
    const size_t threads = std::clamp<size_t>(static_cast<size_t>(QThreadPool::globalInstance()->maxThreadCount()), 1,
                                              8);
    const size_t parts = std::clamp<size_t>((items.size() + kRowsPerPart - 1) / kRowsPerPart, 1, threads);
    std::vector<Part> work(parts);
    const size_t chunk = (items.size() + parts - 1) / parts;
    for (size_t k = 0; k < parts; ++k) {
        work[k].begin = std::min(items.size(), k * chunk);
        work[k].end = std::min(items.size(), (k + 1) * chunk);
    }
    // The first part starts from the longest lengths so far; the others from
    // nothing, as they cannot know what comes before them.
    if (parts > 1) {
        std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
        for (size_t k = 1; k < parts; ++k) {
            auto task = [&scan, &work, &done, k] {
                scan(work[k], RowLengths{}, 0);
                done.count_down();
            };
            // A part that finds no free thread of the pool is scanned here.
            if (!QThreadPool::globalInstance()->tryStart(task))
                task();
        }
        scan(work[0], VocabularyLongest(), m_longest[kColumnCount]);
        done.wait();
    } else {
        scan(work[0], VocabularyLongest(), m_longest[kColumnCount]);
    }
    for (const Part& part : work)
        for (uint32_t id : part.readerIds)
            NoteReaderId(id);
    for (const CItemRef& row : items)
        if (const CTraceItem* first = row.get()) {
            FitFirstContent(*first);
            break;
        }
    for (const Part& part : work)
        for (const Grown& g : part.grown)
            if (g.chars > m_longest[static_cast<size_t>(g.column)]) {
                const CTraceItem& item = *items[g.row];
                WidenColumn(g.column, g.chars,
                            g.column == kColumnCount ? DurationText(item)
                                                     : BuildCellText(item, m_model->ReaderOf(item), g.column));
            }
}

void CCmdListView::NoteReaderId(uint32_t id)
{
    if (std::find(m_readerIds.begin(), m_readerIds.end(), id) == m_readerIds.end())
        m_readerIds.push_back(id);
}

void CCmdListView::FitFirstContent(const CTraceItem& item)
{
    // A column fitted to its title holds the first text it gets even when
    // that text has no more characters than the title but is wider ("Data
    // Out" and its eight hex digits): the first content is measured once.
    for (int c = 0; c < kColumnCount; ++c) {
        const size_t ci = static_cast<size_t>(c);
        if (!kColumns[c].AutoFit || m_widest[ci] != 0 || m_userWidth[ci])
            continue;
        const std::string text = BuildCellText(item, m_model->ReaderOf(item), c);
        if (text.empty())
            continue;
        m_widest[ci] = TextWidth(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        if (m_widest[ci] > horizontalHeader()->sectionSize(c)) {
            m_sizingColumns = true;
            horizontalHeader()->resizeSection(c, m_widest[ci]);
            m_sizingColumns = false;
        }
    }
}

void CCmdListView::FitForRow(const CTraceItem& item)
{
    NoteReaderId(item.ReaderId);
    FitFirstContent(item);
    const ReaderInfo* reader = m_model->ReaderOf(item);
    FitCells(item, reader, ReaderTextChars(reader));
}

void CCmdListView::TimingChanged()
{
    m_model->RecountTiming();
    if (!m_model->ShowsDuration())
        return;
    // The longest duration text of the rows fits the column.
    CItemRef longest;
    size_t chars = 0;
    CStoreItemView view;
    auto consider = [&](const CItemRef& row) {
        if (!row.HasTiming())
            return;
        const CTraceItem* item = row.Peek(view);
        if (item == nullptr)
            return;
        const size_t n = DurationText(*item).size();
        if (n > chars)
            chars = n, longest = row;
    };
    for (int r = 0; r < m_model->rowCount(); ++r)
        consider(m_model->RowRef(r));
    for (const CItemRef& row : m_model->Pending())
        consider(row);
    if (CTraceItem* item = longest.get())
        FitForRow(*item);
}

void CCmdListView::ClearItems()
{
    m_model->Clear();
    for (int c = 0; c < kColumnCount; ++c) {
        if (!m_userWidth[static_cast<size_t>(c)]) {
            FitColumnToTitle(c);
            continue;
        }
        // A width set by hand stays; the rule starts again from the title.
        m_longest[static_cast<size_t>(c)] = static_cast<int>(QString::fromUtf8(kColumns[c].Title).size());
        m_widest[static_cast<size_t>(c)] = 0;
    }
    // The Duration column goes with the rows; it comes back fitted anew.
    m_userWidth[kColumnCount] = false;
    m_infoWidest = 0;
    FitInfoColumn();
    m_readerIds.clear();
}

void CCmdListView::ForgetUserWidths()
{
    for (ColumnState& c : m_layout)
        c.Width = -1;
    if (m_model->ShowsInfo())
        FitInfoColumn();
    for (int c = 0; c < kColumnCount; ++c) {
        if (!m_userWidth[static_cast<size_t>(c)])
            continue;
        m_userWidth[static_cast<size_t>(c)] = false;
        FitColumnToTitle(c);
    }
}

// ---- filter, find, follow, highlight ------------------------------------------

void CCmdListView::SetFilter(std::shared_ptr<const CFilter> filter)
{
    CancelSearch();
    FlushRows();
    ChangeFilter([&] { m_model->SetFilter(std::move(filter)); });
}

void CCmdListView::ChangeFilter(const std::function<void()>& change)
{
    // The selected rows and the current row that stay shown stay selected
    // (rows known by their links: no item is made for them).
    std::unordered_set<uint64_t> selected;
    for (int r : SelectedRows())
        selected.insert(m_model->RowRef(r).Bits());
    const uint64_t current = m_model->RowRef(currentIndex().row()).Bits();
    const int column = std::max(0, currentIndex().column());
    change();
    QItemSelection sel;
    int currentRow = -1;
    if (!selected.empty() || current != 0) {
        int runStart = -1;
        const int rows = m_model->rowCount();
        for (int r = 0; r <= rows; ++r) {
            const uint64_t item = r < rows ? m_model->RowRef(r).Bits() : 0;
            const bool in = item != 0 && selected.count(item) != 0;
            if (item != 0 && item == current)
                currentRow = r;
            if (in && runStart < 0)
                runStart = r;
            if (!in && runStart >= 0) {
                sel.select(m_model->index(runStart, 0), m_model->index(r - 1, m_model->columnCount() - 1));
                runStart = -1;
            }
        }
    }
    if (currentRow >= 0)
        selectionModel()->setCurrentIndex(m_model->index(currentRow, column), QItemSelectionModel::NoUpdate);
    if (!sel.isEmpty())
        selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    m_selectedValid = false;
    if (currentRow >= 0)
        scrollTo(m_model->index(currentRow, column));
}

int CCmdListView::FindRow(const CFindPattern& pattern, bool forward, bool* wrapped) const
{
    FlushRows();
    if (wrapped != nullptr)
        *wrapped = false;
    const int rows = m_model->rowCount();
    if (rows == 0 || pattern.IsEmpty())
        return -1;
    const int cur = currentIndex().isValid() ? currentIndex().row() : (forward ? -1 : rows);
    // Step k (1 to rows) of the search looks at this row.
    auto rowAt = [cur, rows, forward](int64_t k) {
        const int64_t r = forward ? cur + k : cur - k;
        return static_cast<int>(((r % rows) + rows) % rows);
    };
    // An opened trace's items are read where they lie (a find makes none).
    auto matches = [this, &pattern](int row, CCmdListModel::CReaderLookup& readers, CStoreItemView& view) {
        const CTraceItem* item = m_model->RowRef(row).Peek(view);
        return item != nullptr && pattern.Matches(*item, readers.Of(*item));
    };
    // A long list is searched by several threads, each over its stretch of
    // the steps; the first step that matches wins, and a thread stops once
    // an earlier step has matched.
    const int threads = rows < 65536 ? 1 : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::atomic<int64_t> first{INT64_MAX};
    auto scan = [&](int part) {
        const int64_t begin = 1 + int64_t(rows) * part / threads, end = 1 + int64_t(rows) * (part + 1) / threads;
        CCmdListModel::CReaderLookup readers(*m_model);
        CStoreItemView view;
        for (int64_t k = begin; k < end && k < first.load(std::memory_order_relaxed); ++k) {
            if (matches(rowAt(k), readers, view)) {
                int64_t seen = first.load();
                while (k < seen && !first.compare_exchange_weak(seen, k)) {}
                return;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int part = 1; part < threads; ++part)
        workers.emplace_back(scan, part);
    scan(0);
    for (auto& w : workers)
        w.join();
    const int64_t k = first.load();
    if (k == INT64_MAX)
        return -1;
    if (wrapped != nullptr)
        *wrapped = forward ? cur + k >= rows : cur - k < 0;
    return rowAt(k);
}

void CCmdListView::GoToRow(int row)
{
    FlushRows();
    if (row < 0 || row >= m_model->rowCount())
        return;
    const QModelIndex index = m_model->index(row, std::max(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

QColor CCmdListView::FailureBackground(const QPalette& palette)
{
    // Light palettes: a pale red under black text; dark palettes: a deep
    // red under white text. Both keep a contrast above 7:1.
    return palette.color(QPalette::Base).lightness() < 128 ? QColor(0x7F, 0x1D, 0x1D) : QColor(0xFF, 0xD6, 0xD6);
}

QColor CCmdListView::FailureText(const QPalette& palette)
{
    return palette.color(QPalette::Base).lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black);
}

void CCmdListView::SetHighlightFailures(bool on)
{
    m_model->SetHighlight(on, FailureBackground(palette()), FailureText(palette()));
    viewport()->update();
}

void CCmdListView::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_model->Highlighting())
        SetHighlightFailures(true);
}

QModelIndex CCmdListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // Home and End (with or without Ctrl) go to the first and last row.
    if (action == MoveHome || action == MoveEnd) {
        FlushRows();
        const int rows = m_model->rowCount();
        if (rows == 0)
            return {};
        const int column = std::max(0, currentIndex().column());
        return m_model->index(action == MoveHome ? 0 : rows - 1, column);
    }
    return QTableView::moveCursor(action, modifiers);
}

const std::vector<int>& CCmdListView::SelectedRows() const
{
    FlushRows();
    if (!m_selectedValid) {
        m_selected.clear();
        for (const QItemSelectionRange& r : selectionModel()->selection()) {
            if (r.left() > 0)
                continue;  // whole rows are selected; count each row once
            for (int row = r.top(); row <= r.bottom(); ++row)
                m_selected.push_back(row);
        }
        std::sort(m_selected.begin(), m_selected.end());
        m_selected.erase(std::unique(m_selected.begin(), m_selected.end()), m_selected.end());
        m_selectedValid = true;
    }
    return m_selected;
}

CTraceItem* CCmdListView::GetSelectedItem(int n) const
{
    const std::vector<int>& rows = SelectedRows();
    if (n < 0 || static_cast<size_t>(n) >= rows.size())
        return nullptr;
    return m_model->Item(rows[static_cast<size_t>(n)]);
}

CItemRef CCmdListView::SelectedRef(int n) const
{
    const std::vector<int>& rows = SelectedRows();
    if (n < 0 || static_cast<size_t>(n) >= rows.size())
        return {};
    return m_model->RowRef(rows[static_cast<size_t>(n)]);
}

void CCmdListView::DeleteSelectedRows()
{
    const std::vector<int> rows = SelectedRows();
    m_model->RemoveRows(rows);
    m_selectedValid = false;
}

QString CCmdListView::CellText(int row, int column) const
{
    FlushRows();
    return m_model->data(m_model->index(row, column), Qt::DisplayRole).toString();
}

void CCmdListView::OnSelectionChanged()
{
    int first = -1;
    for (const QItemSelectionRange& r : selectionModel()->selection())
        if (first < 0 || r.top() < first)
            first = r.top();
    if (first >= 0 && m_host != nullptr) {
        CTraceItem* item = m_model->Item(first);
        auto* v4 = dynamic_cast<IDetailView*>(m_host->GetView(kViewCommand));
        auto* v5 = dynamic_cast<IDetailView*>(m_host->GetView(kViewSend));
        auto* v6 = dynamic_cast<IDetailView*>(m_host->GetView(kViewReceive));
        if (item != nullptr && v4 != nullptr && v5 != nullptr && v6 != nullptr) {
            v4->ShowCommand(item);
            v5->ShowBytes(item->DataIn.get(), item->DataInLen);
            v6->ShowBytes(item->DataOut.get(), item->DataOutLen);
        }
    }
    if (m_host != nullptr)
        m_host->ShowCommandTab();
}
