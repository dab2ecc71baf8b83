// The command list's marks, its copies as text and as hex, the pairing of
// rows, and filter expressions taken from a cell.
#include "views/CmdListView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QRegularExpression>

#include <algorithm>

#include "decode/Decode.h"
#include "store/ReaderInfo.h"
#include "store/TraceItem.h"
#include "ui/PaletteColours.h"

// Marks rows, finds them again, and turns rows and cells into plain text, hex and filter
// expressions. Marks are kept in the model by item pointer, so a mark belongs to its item and not
// to a row number; the view decides what to mark, and the model announces the change. Code that
// looks through the rows for a mark or an item number calls FlushRows first, so that the row count
// it uses is current. Pairing decodes a row, reads an item number out of the decoder's text and
// looks that number up among the rows shown.
void CCmdListModel::SetMarked(const std::vector<CTraceItem*>& items, bool on)
{
    for (CTraceItem* item : items) {
        if (on)
            m_marked.insert(item);
        else
            m_marked.erase(item);
    }
    // The set does not know which rows its items are on, so the whole table is announced, for the
    // two colour roles only. An empty model has no last row to build an index from.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1),
                         {Qt::BackgroundRole, Qt::ForegroundRole});
}

void CCmdListModel::SetMarkColours(QColor background, QColor text)
{
    // Nothing is announced here: the new colours show with the dataChanged that SetMarked emits,
    // so they are set before it is called.
    m_markBackground = background;
    m_markText = text;
}

void CCmdListView::ToggleMarkSelected()
{
    std::vector<CTraceItem*> items;
    // Positions are asked for in rising order until a null item ends the selection.
    for (int n = 0; CTraceItem* item = GetSelectedItem(n); ++n)
        items.push_back(item);
    if (items.empty())
        return;
    // Marks are removed only when the whole selection has them. With two of three rows marked, the
    // first call marks all three and the next one clears all three.
    const bool allMarked = std::all_of(items.begin(), items.end(),
                                       [this](const CTraceItem* i) { return m_model->IsMarked(*i); });
    // Marked rows: the palette's text and ground swapped, readable on any
    // palette.
    const QPalette& p = palette();
    m_model->SetMarkColours(p.color(QPalette::Active, QPalette::Text), p.color(QPalette::Active, QPalette::Base));
    m_model->SetMarked(items, !allMarked);
    // A filter that asks for marks sees the new ones.
    if (const CFilter* f = m_model->Filter(); f != nullptr && f->UsesMarks())
        SetFilter(m_model->SharedFilter());
    viewport()->update();
}

int CCmdListView::NextMarkedRow(bool forward) const
{
    // The rows are flushed before the count and the current row are read, since both are used for
    // the wrap-around below.
    FlushRows();
    const int rows = m_model->rowCount();
    if (rows == 0 || m_model->MarkedCount() == 0)
        return -1;
    // Without a current row the walk starts just outside the list, so its first step lands on row
    // 0 going forward and on the last row going back.
    const int cur = currentIndex().isValid() ? currentIndex().row() : (forward ? -1 : rows);
    // Only made items are marked: a view of one that was not made is in no
    // mark (and no item is made here).
    CStoreItemView view;
    // The last step, k equal to rows, comes back to the starting row, so a current row that holds
    // the only mark is found again.
    for (int k = 1; k <= rows; ++k) {
        // The remainder of a negative number is negative in C++, hence the second addition. With 5
        // rows, going back 3 from row 1 gives -2, then 3.
        const int r = ((forward ? cur + k : cur - k) % rows + rows) % rows;
        if (const CTraceItem* item = m_model->RowRef(r).Peek(view); item != nullptr && m_model->IsMarked(*item))
            return r;
    }
    return -1;
}

int CCmdListView::RowOfItem(uint32_t itemId) const
{
    FlushRows();
    // The rows shown are in ascending order of their numbers.
    int lo = 0, hi = m_model->rowCount();
    // Finds the first row whose number is not below itemId. With numbers 2, 5 and 9, looking for 6
    // ends at the row of 9, and the comparison after the loop turns that into -1.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (m_model->RowRef(mid).ItemId() < itemId)
            lo = mid + 1;
        else
            hi = mid;
    }
    // When all numbers are smaller, lo equals the row count, so the bound is tested before the row
    // is read.
    return lo < m_model->rowCount() && m_model->RowRef(lo).ItemId() == itemId ? lo : -1;
}

namespace {

// The rows shown, for the decoder's pairing of neighbours.
class CShownRows final : public IDecodeList {
public:
    explicit CShownRows(const CCmdListView& list) : m_list(list) {}
    size_t GetDecodeCount() const override { return static_cast<size_t>(m_list.RowCount()); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < GetDecodeCount() ? m_list.RowItem(static_cast<int>(index)) : nullptr;
    }

private:
    // Borrowed, so this adapter must not outlive the view; PairedRow keeps it on the stack for a
    // single decode.
    const CCmdListView& m_list;
};

// The first item number named in the "Exchange" section's lines ("...
// item 00000003", "items 00000004 to 00000006").
bool PairedItemNumber(const CDecodeNode& root, uint32_t self, uint32_t& out)
{
    for (const CDecodeNode& section : root.Children) {
        if (section.Label != "Exchange")
            continue;
        for (const CDecodeNode& line : section.Children) {
            const std::string& v = line.Value;
            // Each occurrence of the word is tried in turn, so one without a number, or with the
            // item's own number, does not end the search. In "items 00000004 to 00000006" the
            // number read is 4.
            for (size_t at = v.find("item"); at != std::string::npos; at = v.find("item", at + 4)) {
                size_t i = at + 4;
                if (i < v.size() && v[i] == 's')
                    ++i;
                while (i < v.size() && v[i] == ' ')
                    ++i;
                uint64_t n = 0;
                size_t digits = 0;
                // Ten digits are enough for any 32-bit number, and the cap keeps n far from
                // overflowing its 64 bits; larger values are refused below.
                while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 10) {
                    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
                    ++i;
                    ++digits;
                }
                if (digits > 0 && n <= 0xFFFFFFFFu && n != self) {
                    out = static_cast<uint32_t>(n);
                    return true;
                }
            }
        }
    }
    return false;
}

QString QuoteValue(const QString& v)
{
    // A value goes between quotes of the kind it does not contain, so one holding double quotes is
    // wrapped in single ones.
    if (!v.contains(QLatin1Char('"')))
        return QLatin1Char('"') + v + QLatin1Char('"');
    if (!v.contains(QLatin1Char('\'')))
        return QLatin1Char('\'') + v + QLatin1Char('\'');
    // Both quotes: the longest part without either, with ~.
    QString best;
    // For a"bcd'ef the parts are a, bcd and ef, and bcd is used. Between parts of equal length the
    // first wins.
    for (const QString& part : v.split(QRegularExpression(QStringLiteral("[\"']"))))
        if (part.size() > best.size())
            best = part;
    return QLatin1Char('"') + best + QLatin1Char('"');
}

}  // namespace

int CCmdListView::PairedRow(int row) const
{
    const CTraceItem* item = RowItem(row);
    if (item == nullptr)
        return -1;
    const CShownRows rows(*this);
    const CDecodeNode root = DecodeItem(rows, static_cast<size_t>(row));
    uint32_t other = 0;
    // The item's own number is passed along so that a row is not paired with itself.
    if (!PairedItemNumber(root, item->ItemId, other))
        return -1;
    // Gives -1 when the paired item is not among the rows shown.
    return RowOfItem(other);
}

QString CCmdListView::SelectedRowsText() const
{
    // The cells shown, in the order shown.
    QHeaderView* h = horizontalHeader();
    // Walking visual positions and storing logical ones makes the copy follow dragged columns and
    // leave out hidden ones.
    std::vector<int> columns;
    for (int v = 0; v < h->count(); ++v)
        if (!h->isSectionHidden(h->logicalIndex(v)))
            columns.push_back(h->logicalIndex(v));
    QString text;
    for (int r : SelectedRows()) {
        QStringList cells;
        for (int c : columns)
            cells << m_model->data(m_model->index(r, c), Qt::DisplayRole).toString();
        text += cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return text;
}

QString CCmdListView::SelectedRowsHex() const
{
    auto hex = [](const DataBuffer& p, uint32_t n) {
        QString s;
        if (!p)
            return s;
        // Each byte takes two digits and a space; the last space is trimmed at the end.
        s.reserve(static_cast<qsizetype>(n) * 3);
        for (uint32_t i = 0; i < n; ++i)
            s += QStringLiteral("%1 ").arg(p[i], 2, 16, QLatin1Char('0')).toUpper();
        return s.trimmed();
    };
    QString text;
    for (int r : SelectedRows()) {
        const CTraceItem* item = m_model->Item(r);
        if (item == nullptr)
            continue;
        // Item numbers are decimal, padded to eight digits. A missing buffer still gets its line,
        // with nothing after the label.
        text += QStringLiteral("%1 in:  %2\n")
                    .arg(item->ItemId, 8, 10, QLatin1Char('0'))
                    .arg(hex(item->DataIn, item->DataInLen));
        text += QStringLiteral("%1 out: %2\n")
                    .arg(item->ItemId, 8, 10, QLatin1Char('0'))
                    .arg(hex(item->DataOut, item->DataOutLen));
    }
    return text;
}

QString CCmdListView::CellFilterExpression(int row, int column) const
{
    const CTraceItem* item = RowItem(row);
    if (item == nullptr)
        return QString();
    auto hex = [](uint32_t v, int digits) {
        return QStringLiteral("%1").arg(v, digits, 16, QLatin1Char('0')).toUpper();
    };
    // Bytes 8 and 9 are read below only under this test. When it or the next one fails, the
    // columns that need it fall through to the cell's text.
    const bool hasApdu = item->DataIn && item->DataInLen >= 12;
    // The last two bytes of the answer are read; with at least 10 bytes they lie beyond the first
    // eight.
    const bool hasSw = item->DataIn && item->DataOut && item->DataInLen >= 8 && item->DataOutLen >= 10;
    const QString key = ColumnKey(column);
    if (key == QLatin1String("Reader"))
        return QStringLiteral("reader == %1").arg(item->ReaderId);
    if (key == QLatin1String("Command") || key == QLatin1String("Command code"))
        return QStringLiteral("code == %1").arg(hex(item->CmdId, 8));
    if (key == QLatin1String("Status") || key == QLatin1String("Status info"))
        return QStringLiteral("status == %1").arg(hex(item->Status, 8));
    // A missing buffer counts as length 0, whatever length the item states.
    if (key == QLatin1String("Data In"))
        return QStringLiteral("len == %1").arg(item->DataIn ? item->DataInLen : 0);
    if (hasApdu && key == QLatin1String("Cla"))
        return QStringLiteral("cla == %1").arg(hex(item->DataIn[8], 2));
    if (hasApdu && (key == QLatin1String("Ins") || key == QLatin1String("Card command")))
        return QStringLiteral("ins == %1").arg(hex(item->DataIn[9], 2));
    if (hasSw && key == QLatin1String("Cmd. ret")) {
        // The high byte comes first: 90 00 at the end gives 0x9000 and the expression "sw ==
        // 9000".
        const uint32_t sw = static_cast<uint32_t>(item->DataOut[item->DataOutLen - 2]) << 8 |
                            item->DataOut[item->DataOutLen - 1];
        return QStringLiteral("sw == %1").arg(hex(sw, 4));
    }
    if (key == QLatin1String("Info")) {
        // The same command and the same answer.
        if (hasApdu && hasSw) {
            const uint32_t sw = static_cast<uint32_t>(item->DataOut[item->DataOutLen - 2]) << 8 |
                                item->DataOut[item->DataOutLen - 1];
            return QStringLiteral("ins == %1 and sw == %2").arg(hex(item->DataIn[9], 2), hex(sw, 4));
        }
        return QStringLiteral("code == %1 and status == %2").arg(hex(item->CmdId, 8), hex(item->Status, 8));
    }
    // Columns without a field of their own, and those whose bytes are too short, are compared by
    // the text they display.
    const QString cell = m_model->data(m_model->index(row, column), Qt::DisplayRole).toString();
    if (cell.isEmpty())
        return QStringLiteral("text == \"\"");
    const QString quoted = QuoteValue(cell);
    // The quotes add two characters. If the rest is as long as the cell, the whole text went in
    // and can be compared exactly; otherwise only a part is left and ~ is used.
    return (quoted.size() - 2 == cell.size() ? QStringLiteral("text == ") : QStringLiteral("text ~ ")) + quoted;
}

void CCmdListView::contextMenuEvent(QContextMenuEvent* event)
{
    // A click on a row that is not selected selects it first, as in any
    // list; the selection stays when the row is one of it.
    const QModelIndex at = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (at.isValid() && !selectionModel()->isRowSelected(at.row(), QModelIndex()))
        selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Stored before the signal, so that what answers it can already read the cell. It is invalid
    // for a click outside the rows.
    m_contextIndex = at;
    // A menu asked for by keyboard has no useful mouse position, so it opens at the current cell,
    // or near the viewport's corner without one.
    const QPoint global = event->reason() == QContextMenuEvent::Mouse
                              ? event->globalPos()
                              : viewport()->mapToGlobal(at.isValid() ? visualRect(at).center() : QPoint(4, 4));
    emit contextMenuAt(at, global);
}
