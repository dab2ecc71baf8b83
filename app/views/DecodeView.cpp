/*
 * Shows one trace item as a tree of decoded fields above a hex dump and keeps the two in step. A
 * selection change in the followed list picks the topmost selected row and decodes it into m_root;
 * Show then fills the tree, builds the dump and paints the colours, in that order. Tree nodes
 * carry their buffer, offset and length as item data: selecting a node marks those bytes, and a
 * click in the dump finds its node through the same data. Dump places are worked out by character
 * arithmetic, so the column constants and the functions that use them must change together. The
 * tree's menu turns nodes into filter expressions or clipboard text.
 */
#include "views/DecodeView.h"

#include "store/TraceItem.h"
#include "ui/PaletteColours.h"
#include "views/CmdListView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QMouseEvent>
#include <QFontDatabase>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTextBlock>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The list's rows in list order, for the pairing of neighbours.
class CListRows final : public IDecodeList {
public:
    explicit CListRows(const CCmdListView& list) : m_list(list) {}
    // RowCount counts the rows shown, so with a filter on, a row's neighbours here are the
    // neighbours on screen, not those of the whole trace.
    size_t GetDecodeCount() const override { return static_cast<size_t>(m_list.RowCount()); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        // An index past the end gives nullptr, so a decoder looking beyond the last row needs no
        // check of its own; the test also comes before the narrowing to int.
        return index < GetDecodeCount() ? m_list.RowItem(static_cast<int>(index)) : nullptr;
    }

private:
    const CCmdListView& m_list;
};

// Item data kept on column 0 of a tree node. The top node gets no offset or length, and these then
// read as 0, which the byte lookup and the highlighting take as "no bytes".
constexpr int kRoleBuffer = Qt::UserRole;
constexpr int kRoleOffset = Qt::UserRole + 1;
constexpr int kRoleLength = Qt::UserRole + 2;
constexpr int kRoleRole = Qt::UserRole + 3;
constexpr int kRoleLink = Qt::UserRole + 4;  // the item number a pairing line names

// The item number named in a pairing line's value ("... item 3", "items 4
// to 6": the first), or -1.
qint64 ItemNumberIn(const std::string& v)
{
    // An "item" without a usable number after it is skipped and the search goes on four characters
    // later. "items 4 to 6" skips the s and the blank and gives 4.
    for (size_t at = v.find("item"); at != std::string::npos; at = v.find("item", at + 4)) {
        size_t i = at + 4;
        if (i < v.size() && v[i] == 's')
            ++i;
        while (i < v.size() && v[i] == ' ')
            ++i;
        uint64_t n = 0;
        size_t digits = 0;
        // Ten digits are enough for the largest 32-bit number, 4294967295, and cannot overflow the
        // 64-bit sum.
        while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 10) {
            n = n * 10 + static_cast<uint64_t>(v[i] - '0');
            ++i;
            ++digits;
        }
        // A number above 32 bits is not taken as an item number; the search goes on behind it.
        if (digits > 0 && n <= 0xFFFFFFFFu)
            return static_cast<qint64>(n);
    }
    return -1;
}

// Nodes shown in the tree at most (a huge answer can hold many objects).
constexpr int kMaxTreeNodes = 5000;
// Trees up to this size open whole; larger ones to their second level.
constexpr int kExpandAllNodes = 400;

// One dump line: offset (8), 2 blanks, 16 x "XX ", 1 blank, 16 characters.
constexpr int kHexColumn = 10;
// 10 + 48 + 1 = 59; the characters then take columns 59 to 74, so kLineLength is 75.
constexpr int kAsciiColumn = kHexColumn + 16 * 3 + 1;
constexpr int kLineLength = kAsciiColumn + 16;  // without the line break

// The hue of each part of the bytes, as on a light palette.
QColor RoleHue(DecodeRole role)
{
    // Roles without a hue give an invalid colour, which RoleColour hands on untinted and the tree
    // code tests with isValid before it paints.
    switch (role) {
    case DecodeRole::Header: return QColor(0xDD, 0xDD, 0xDD);
    case DecodeRole::Command: return QColor(0xC8, 0xDC, 0xFF);
    case DecodeRole::CommandData: return QColor(0xD4, 0xF0, 0xF0);
    case DecodeRole::ResponseData: return QColor(0xD8, 0xF2, 0xD0);
    case DecodeRole::StatusWord: return QColor(0xFF, 0xD8, 0xA0);
    case DecodeRole::Value: return QColor(0xEA, 0xDD, 0xFF);
    default: return QColor();
    }
}

// The same fitted to the palette: under its text with a contrast of 4.5:1.
QColor RoleColour(const QPalette& palette, DecodeRole role)
{
    const QColor hue = RoleHue(role);
    return hue.isValid() ? PaletteColours::Tint(palette, hue) : hue;
}

// bytes may be only the start of the buffer; total is the buffer's full length, from which the
// closing line counts what was left out.
void AppendDump(QString& text, const std::vector<uint8_t>& bytes, uint32_t total)
{
    static const char kHex[] = "0123456789ABCDEF";
    const size_t n = bytes.size();
    for (size_t line = 0; line * 16 < n; ++line) {
        char buf[kLineLength + 1];
        // For an offset of eight digits the terminating NUL lands in buf[8], where the next line
        // puts a blank. The buffer is later read by length, not as a C string.
        std::snprintf(buf, sizeof buf, "%08zX", line * 16);
        buf[8] = buf[9] = ' ';
        for (int i = 0; i < 16; ++i) {
            const size_t at = line * 16 + static_cast<size_t>(i);
            // Places of byte i in the two columns: for i = 4 the hex pair starts at column 22 and
            // the character stands at column 63.
            char* h = buf + kHexColumn + 3 * i;
            char* a = buf + kAsciiColumn + i;
            if (at < n) {
                h[0] = kHex[bytes[at] >> 4];
                h[1] = kHex[bytes[at] & 15];
                *a = bytes[at] >= 0x20 && bytes[at] < 0x7F ? static_cast<char>(bytes[at]) : '.';
            } else {
                // Places past the last byte are filled with blanks, since buf is not initialised
                // and would otherwise hold garbage there.
                h[0] = h[1] = ' ';
                *a = ' ';
            }
            h[2] = ' ';
        }
        buf[kAsciiColumn - 1] = ' ';
        int len = kLineLength;
        while (len > 0 && buf[len - 1] == ' ')
            --len;
        text += QString::fromLatin1(buf, len);
        text += QLatin1Char('\n');
    }
    if (total > n)
        text += QStringLiteral("... %1 more bytes not shown\n").arg(total - n);
}

}  // namespace

CDecodeView::CDecodeView(QWidget* parent) : QWidget(parent)
{
    // The view paints all of its ground, the bar between tree and dump
    // included (the tab window below it does not).
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_split = new QSplitter(Qt::Vertical, this);
    m_split->setChildrenCollapsible(false);
    m_tree = new QTreeWidget(m_split);
    m_tree->setColumnCount(2);
    m_tree->setHeaderLabels({QStringLiteral("Label"), QStringLiteral("Value")});
    // Lets the tree measure one row for all of them, which matters with thousands of nodes; rows
    // must therefore stay of equal height.
    m_tree->setUniformRowHeights(true);
    m_tree->header()->setStretchLastSection(true);
    m_tree->setColumnWidth(0, 260);
    m_dump = new QPlainTextEdit(m_split);
    m_dump->setReadOnly(true);
    m_dump->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_dump->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_dump->setUndoRedoEnabled(false);
    m_split->addWidget(m_tree);
    m_split->addWidget(m_dump);
    m_split->setStretchFactor(0, 3);
    m_split->setStretchFactor(1, 2);
    layout->addWidget(m_split);
    // Clearing the tree also changes the current item, to none, so OnNodeSelected must cope with a
    // null item and with being called in the middle of a refill.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnNodeSelected(); });
    // Copy from the tree's own menu: the main window's Edit ▸ Copy keeps
    // copying trace items.
    m_tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    // This entry and the next emit the same signal and differ in the flag alone. The expression is
    // empty when the node yields none, and it is sent all the same, so a receiver must expect
    // that.
    auto* apply = new QAction(QStringLiteral("&Apply as Filter"), m_tree);
    connect(apply, &QAction::triggered, this,
            [this] { emit filterRequested(NodeFilterExpression(m_tree->currentItem()), true); });
    auto* prepare = new QAction(QStringLiteral("&Prepare as Filter"), m_tree);
    connect(prepare, &QAction::triggered, this,
            [this] { emit filterRequested(NodeFilterExpression(m_tree->currentItem()), false); });
    auto* separator = new QAction(m_tree);
    separator->setSeparator(true);
    auto* copyValue = new QAction(QStringLiteral("Copy &Value"), m_tree);
    // A node without a value leaves the clipboard as it was.
    connect(copyValue, &QAction::triggered, this, [this] {
        if (const QTreeWidgetItem* it = m_tree->currentItem(); it != nullptr && !it->text(1).isEmpty())
            QApplication::clipboard()->setText(it->text(1));
    });
    auto* copy = new QAction(QStringLiteral("Copy"), m_tree);
    connect(copy, &QAction::triggered, this, [this] { CopyNodes(false); });
    auto* copyAll = new QAction(QStringLiteral("Copy all"), m_tree);
    connect(copyAll, &QAction::triggered, this, [this] { CopyNodes(true); });
    for (QAction* a : {apply, prepare, separator, copyValue, copy, copyAll})
        m_tree->addAction(a);
    // A pairing line is a link: Enter, a double click or a click on its
    // value goes to the item it names.
    connect(m_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* it, int) {
        // Item number 0 is a valid target, so the test is for >= 0; -1 stands for no link.
        if (const qint64 n = LinkedItem(it); n >= 0)
            emit itemLinkActivated(static_cast<uint32_t>(n));
    });
    // A click on the label just selects the node. A double click on the value can reach both this
    // handler and the one for activation, so the receiver may be asked for the same item more than
    // once.
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* it, int column) {
        if (const qint64 n = LinkedItem(it); n >= 0 && column == 1)
            emit itemLinkActivated(static_cast<uint32_t>(n));
    });
    // A click on a byte of the dump selects the field that holds it.
    m_dump->viewport()->installEventFilter(this);
}

// Text of the whole tree, or of the current node with its children; empty when the tree is empty
// or no node is current.
QString CDecodeView::NodeText(bool all) const
{
    QString text;
    // Writes a node and then its children depth first as "label: value" lines, two blanks deeper
    // per level. It is a std::function because a lambda cannot call itself by its own name.
    std::function<void(const QTreeWidgetItem*, int)> put = [&](const QTreeWidgetItem* it, int level) {
        text += QString(level * 2, QLatin1Char(' ')) + it->text(0) + QStringLiteral(": ") + it->text(1) +
                QLatin1Char('\n');
        for (int i = 0; i < it->childCount(); ++i)
            put(it->child(i), level + 1);
    };
    const QTreeWidgetItem* top = m_tree->topLevelItem(0);
    const QTreeWidgetItem* from = all ? top : m_tree->currentItem();
    if (from == nullptr)
        return text;
    // With the top node current, the result is the same as for the whole tree. Its children
    // restart at level 0, so the sections are not indented below the item's line.
    if (from == top) {
        // The item's line, then its sections from the left edge.
        text += QStringLiteral("#item ") + top->text(1) + QLatin1Char('\n');
        for (int i = 0; i < top->childCount(); ++i)
            put(top->child(i), 0);
    } else {
        put(from, 0);
    }
    return text;
}

void CDecodeView::CopyNodes(bool all) const
{
    // Nothing to copy leaves the clipboard's content alone.
    const QString text = NodeText(all);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

// Call it once for a list: connections are added and not taken away. With nullptr the selection is
// no longer followed, because OnSelectionChanged returns when m_list is null.
void CDecodeView::Follow(CCmdListView* list)
{
    m_list = list;
    if (list == nullptr)
        return;
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { OnSelectionChanged(); });
    // After a reset the row shown may be gone from the list, so tree and dump are emptied rather
    // than left standing.
    connect(list->Model(), &QAbstractItemModel::modelReset, this, [this] { ClearDecode(); });
}

void CDecodeView::OnSelectionChanged()
{
    if (m_list == nullptr)
        return;
    // Selection ranges come in no fixed order, so the smallest top row is searched for: ranges 7
    // to 9 and 2 to 3 give row 2.
    int first = -1;
    for (const QItemSelectionRange& r : m_list->selectionModel()->selection())
        if (first < 0 || r.top() < first)
            first = r.top();
    if (first < 0)
        return;  // as the Send and Receive views: the last row stays shown
    const CListRows rows(*m_list);
    ShowRow(rows, static_cast<size_t>(first));
}

// Decodes with the list at hand, so that the decoder can look at neighbouring rows; ShowItem does
// the same for an item on its own. A row without an item leaves the view unchanged.
void CDecodeView::ShowRow(const IDecodeList& list, size_t row)
{
    const CTraceItem* item = list.GetDecodeItem(row);
    if (item == nullptr)
        return;
    DecodeItemInto(m_root, list, row);
    Show(m_root, *item);
}

void CDecodeView::ShowItem(const CTraceItem& item)
{
    DecodeItemInto(m_root, item);
    Show(m_root, item);
}

// Empties the view and the state that describes it. With the starts at -1 and the buffers empty,
// DumpPosition and DumpByteAt find nothing until the next BuildDump.
void CDecodeView::ClearDecode()
{
    m_tree->clear();
    m_dump->clear();
    m_in.clear();
    m_out.clear();
    m_ranges.clear();
    m_inStart = m_outStart = -1;
    m_hlBuffer = DecodeBuffer::None;
    m_hlOffset = m_hlLength = 0;
}

void CDecodeView::Show(const CDecodeNode& root, const CTraceItem& item)
{
    // Painting is held back while thousands of nodes may be added, and must be turned on again
    // below or the tree stays frozen.
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    m_ranges.clear();
    auto* top = new QTreeWidgetItem(m_tree, {QStringLiteral("Item"), QString::fromStdString(root.Value)});
    top->setData(0, kRoleBuffer, 0);
    // Shared by the sections through a reference, so the limit holds for the tree as a whole and
    // not per section. The top node is not counted.
    int budget = kMaxTreeNodes;
    for (const CDecodeNode& c : root.Children) {
        // FillTree may stop early when the budget is used up, but the colour ranges below are
        // still gathered from the decoded nodes, so a cut tree does not cost the dump its section
        // colours.
        FillTree(top, c, budget);
        // The colours of the dump: each section, with the command's data,
        // the response's data and its SW over them.
        if (c.Role != DecodeRole::None && c.Length > 0)
            m_ranges.push_back({c.Role, c.Buffer, c.Offset, c.Length});
        // These must come after the section's own range: Highlight keeps the order of m_ranges,
        // and a later selection is painted over an earlier one.
        for (const CDecodeNode& g : c.Children)
            if ((g.Role == DecodeRole::CommandData || g.Role == DecodeRole::ResponseData ||
                 g.Role == DecodeRole::StatusWord) &&
                g.Length > 0)
                m_ranges.push_back({g.Role, g.Buffer, g.Offset, g.Length});
    }
    // The nodes used are the limit less what is left: with 4880 left, 120 were made and the tree
    // opens whole. A cut tree leaves -1, which counts as 5001 and so takes the other branch.
    if (kMaxTreeNodes - budget <= kExpandAllNodes) {
        m_tree->expandAll();
        // Comes after expanding, since the width is measured from the rows that are open. A large
        // tree keeps the column width it had.
        m_tree->resizeColumnToContents(0);
    } else
        m_tree->expandToDepth(1);
    m_tree->setUpdatesEnabled(true);
    // Has to run before Highlight, which turns byte offsets into positions in the new text.
    BuildDump(item);
    // No node of the new tree is current yet, and the old node's offsets would mark unrelated
    // bytes of this item.
    m_hlBuffer = DecodeBuffer::None;
    m_hlOffset = m_hlLength = 0;
    Highlight();
    ++m_updates;
}

// Adds a node and its children depth first, using up one unit of the budget per node. The budget
// has three states: above 0 nodes may be added, 0 means the limit was just reached, -1 means that
// this has been told.
void CDecodeView::FillTree(QTreeWidgetItem* parent, const CDecodeNode& node, int& budget)
{
    if (budget <= 0) {
        // The first node over the limit puts a single "..." line under its parent; setting -1 then
        // makes later calls return without adding another.
        if (budget == 0)
            new QTreeWidgetItem(parent, {QStringLiteral("..."), QStringLiteral("more nodes not shown")});
        budget = -1;
        return;
    }
    --budget;
    auto* it = new QTreeWidgetItem(parent, {QString::fromStdString(node.Label), QString::fromStdString(node.Value)});
    it->setData(0, kRoleBuffer, static_cast<int>(node.Buffer));
    it->setData(0, kRoleOffset, node.Offset);
    it->setData(0, kRoleLength, node.Length);
    it->setData(0, kRoleRole, static_cast<int>(node.Role));
    // Only these lines are searched for an item number, so a value elsewhere that happens to
    // contain the word "item" does not become a link.
    if (parent->text(0) == QLatin1String("Exchange") || node.Label == "Continues" || node.Label == "Continued by" ||
        node.Label == "Chained") {
        if (const qint64 n = ItemNumberIn(node.Value); n >= 0) {
            it->setData(0, kRoleLink, n);
            QFont f = it->font(1);
            f.setUnderline(true);
            it->setFont(1, f);
            it->setForeground(1, m_tree->palette().brush(QPalette::Active, QPalette::Link));
            it->setToolTip(1, QStringLiteral("Go to item %1 (Enter or a click)").arg(n));
        }
    }
    // A parent that has no parent is the top node, so this node is a section. Sections alone get a
    // ground colour, and changeEvent recolours the same level.
    if (parent->parent() == nullptr) {
        const QColor c = RoleColour(m_tree->palette(), node.Role);
        if (c.isValid())
            it->setBackground(0, c);
    }
    for (const CDecodeNode& ch : node.Children)
        FillTree(it, ch, budget);
}

void CDecodeView::BuildDump(const CTraceItem& item)
{
    // Copies at most kDumpLimit bytes, so the view does not depend on the item staying alive. A
    // null buffer gives an empty copy whatever its length says.
    auto copy = [](const DataBuffer& p, uint32_t n, std::vector<uint8_t>& out) {
        const uint32_t k = p ? (n < kDumpLimit ? n : kDumpLimit) : 0;
        out.assign(p ? p.get() : nullptr, p ? p.get() + k : nullptr);
    };
    copy(item.DataIn, item.DataInLen, m_in);
    copy(item.DataOut, item.DataOutLen, m_out);
    QString text;
    text.reserve(static_cast<int>((m_in.size() + m_out.size()) / 16 * (kLineLength + 1) + 200));
    // A length without a buffer counts as 0; otherwise the title and the "more bytes" line would
    // announce bytes that are not there.
    const uint32_t inLen = item.DataIn ? item.DataInLen : 0;
    const uint32_t outLen = item.DataOut ? item.DataOutLen : 0;
    text += QStringLiteral("Data in: %1 bytes\n").arg(inLen);
    // The starts are taken as indexes into the text, before the dump is appended. They serve as
    // document positions too, because a line break counts as one character in both.
    m_inStart = static_cast<int>(text.size());
    // Everything is shown, PINs and keys too: the user is looking at their
    // own trace (exports are what hide them).
    AppendDump(text, m_in, inLen);
    text += QStringLiteral("\nData out: %1 bytes\n").arg(outLen);
    m_outStart = static_cast<int>(text.size());
    AppendDump(text, m_out, outLen);
    m_dump->setPlainText(text);
}

// Document position of a byte's first hex digit, or -1 when there is no buffer, no dump yet, or
// the offset lies past the bytes kept, as for a field behind the dump limit.
int CDecodeView::DumpPosition(DecodeBuffer buffer, uint32_t offset) const
{
    const std::vector<uint8_t>& bytes = buffer == DecodeBuffer::DataIn ? m_in : m_out;
    const int start = buffer == DecodeBuffer::DataIn ? m_inStart : m_outStart;
    if (buffer == DecodeBuffer::None || start < 0 || offset >= bytes.size())
        return -1;
    return start + static_cast<int>(offset / 16) * (kLineLength + 1) + kHexColumn + 3 * static_cast<int>(offset % 16);
}

// Marks the current node's bytes and scrolls the dump to the first of them. It also runs after a
// click in the dump, by way of SelectNodeForByte, and then moves the text cursor to the start of
// the field.
void CDecodeView::OnNodeSelected()
{
    const QTreeWidgetItem* it = m_tree->currentItem();
    if (it == nullptr) {
        m_hlBuffer = DecodeBuffer::None;
        m_hlOffset = m_hlLength = 0;
    } else {
        m_hlBuffer = static_cast<DecodeBuffer>(it->data(0, kRoleBuffer).toInt());
        m_hlOffset = it->data(0, kRoleOffset).toUInt();
        m_hlLength = it->data(0, kRoleLength).toUInt();
    }
    Highlight();
    const int pos = DumpPosition(m_hlBuffer, m_hlOffset);
    // Nodes without bytes, or with bytes that are not in the dump, change the marks but leave the
    // scroll position alone.
    if (pos >= 0 && m_hlLength > 0) {
        QTextCursor c(m_dump->document());
        c.setPosition(pos);
        m_dump->setTextCursor(c);
        m_dump->ensureCursorVisible();
    }
}

qint64 CDecodeView::LinkedItem(const QTreeWidgetItem* node)
{
    if (node == nullptr)
        return -1;
    const QVariant v = node->data(0, kRoleLink);
    // Nodes that are not links have no such data and give -1, which keeps them apart from a link
    // to item 0.
    return v.isValid() ? v.toLongLong() : -1;
}

// Goes from a text position back to a buffer and an offset, the reverse of DumpPosition. When it
// returns false, buffer and offset are left as they were.
bool CDecodeView::DumpByteAt(int position, DecodeBuffer& buffer, uint32_t& offset) const
{
    for (DecodeBuffer b : {DecodeBuffer::DataIn, DecodeBuffer::DataOut}) {
        const std::vector<uint8_t>& bytes = b == DecodeBuffer::DataIn ? m_in : m_out;
        const int start = b == DecodeBuffer::DataIn ? m_inStart : m_outStart;
        if (start < 0 || position < start || bytes.empty())
            continue;
        const int rel = position - start;
        const int line = rel / (kLineLength + 1);
        const int col = rel % (kLineLength + 1);
        int byte = -1;
        // The blank after a hex pair belongs to the pair before it: columns 10, 11 and 12 all give
        // byte 0. The offset columns and the blank before the characters leave byte at -1.
        if (col >= kHexColumn && col < kHexColumn + 16 * 3)
            byte = (col - kHexColumn) / 3;
        else if (col >= kAsciiColumn && col < kAsciiColumn + 16)
            byte = col - kAsciiColumn;
        if (byte < 0)
            continue;
        const uint64_t at = uint64_t(line) * 16 + static_cast<uint64_t>(byte);
        if (at >= bytes.size())
            continue;
        buffer = b;
        offset = static_cast<uint32_t>(at);
        return true;
    }
    return false;
}

bool CDecodeView::SelectNodeForByte(DecodeBuffer buffer, uint32_t offset)
{
    // The smallest node whose bytes hold the byte (the deepest on a tie).
    QTreeWidgetItem* best = nullptr;
    uint32_t bestLength = UINT32_MAX;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* it) {
        const auto b = static_cast<DecodeBuffer>(it->data(0, kRoleBuffer).toInt());
        const uint32_t o = it->data(0, kRoleOffset).toUInt();
        const uint32_t n = it->data(0, kRoleLength).toUInt();
        // Testing offset >= o first and then the difference avoids the sum o + n, which could wrap
        // round in 32 bits. A parent is visited before its children, so <= lets a child of the
        // same length replace it.
        if (b == buffer && n > 0 && offset >= o && offset - o < n && n <= bestLength) {
            best = it;
            bestLength = n;
        }
        for (int i = 0; i < it->childCount(); ++i)
            walk(it->child(i));
    };
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        walk(m_tree->topLevelItem(i));
    if (best == nullptr)
        return false;
    // Large trees open to the second level only, so the node found may sit in closed branches.
    for (QTreeWidgetItem* p = best->parent(); p != nullptr; p = p->parent())
        p->setExpanded(true);
    // Changing the current item triggers OnNodeSelected, which marks the field's bytes; nothing
    // more is needed here for the dump.
    m_tree->setCurrentItem(best);
    m_tree->scrollToItem(best);
    return true;
}

bool CDecodeView::eventFilter(QObject* watched, QEvent* event)
{
    // Mouse events arrive at the viewport and not at the text edit itself. The release is used
    // because by then a drag has made a selection, which tells it from a plain click; the event is
    // passed on in either case.
    if (watched == m_dump->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && !m_dump->textCursor().hasSelection()) {
            DecodeBuffer b = DecodeBuffer::None;
            uint32_t o = 0;
            if (DumpByteAt(m_dump->cursorForPosition(me->position().toPoint()).position(), b, o))
                SelectNodeForByte(b, o);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Builds a filter expression from a node: first the labels with a filter field of their own, then
// the node's bytes, then its text. The order matters, since a CLA or SW node would also fit the
// later, more general cases.
QString CDecodeView::NodeFilterExpression(const QTreeWidgetItem* node) const
{
    if (node == nullptr)
        return QString();
    const QString label = node->text(0);
    const QString value = node->text(1);
    const auto buffer = static_cast<DecodeBuffer>(node->data(0, kRoleBuffer).toInt());
    const uint32_t offset = node->data(0, kRoleOffset).toUInt();
    const uint32_t length = node->data(0, kRoleLength).toUInt();
    const std::vector<uint8_t>& bytes = buffer == DecodeBuffer::DataIn ? m_in : m_out;
    auto hexOf = [&](uint32_t n) {
        QString h;
        for (uint32_t i = 0; i < n && offset + i < bytes.size(); ++i)
            h += QStringLiteral("%1").arg(bytes[offset + i], 2, 16, QLatin1Char('0')).toUpper();
        return h;
    };
    // The 64-bit sum cannot wrap round. None has to be ruled out here because bytes falls back to
    // m_out for it; a field that reaches past the bytes kept is treated as text.
    const bool inBytes = buffer != DecodeBuffer::None && length > 0 && uint64_t{offset} + length <= bytes.size();
    if (label == QLatin1String("Code") && value.startsWith(QLatin1String("0x")))
        return QStringLiteral("code == ") + value.mid(2);
    // Takes the first child's value less its first two characters, without looking at them, so
    // that child must be the one holding the code with its 0x prefix.
    if (label == QLatin1String("Request") && node->childCount() > 0)
        return QStringLiteral("code == ") + node->child(0)->text(1).mid(2);
    // Keeps the value up to its first blank and drops any explanation behind it.
    if (label == QLatin1String("Status"))
        return QStringLiteral("status == ") + value.section(QLatin1Char(' '), 0, 0);
    if (inBytes && label == QLatin1String("CLA") && length == 1)
        return QStringLiteral("cla == ") + hexOf(1);
    if (inBytes && label == QLatin1String("INS") && length == 1)
        return QStringLiteral("ins == ") + hexOf(1);
    // Taken from the bytes rather than the shown text: 63 C2 gives "sw == 63C2".
    if (inBytes && label == QLatin1String("SW") && length == 2)
        return QStringLiteral("sw == ") + hexOf(2);
    // Bytes 00 A4 04 of the input give in ~ "00 A4 04". A longer field is represented by its first
    // 32 bytes.
    if (inBytes && node->parent() != nullptr) {
        // Its bytes, at most 32 of them.
        QString h;
        for (uint32_t i = 0; i < length && i < 32; ++i)
            h += (i ? QStringLiteral(" ") : QString()) +
                 QStringLiteral("%1").arg(bytes[offset + i], 2, 16, QLatin1Char('0')).toUpper();
        return (buffer == DecodeBuffer::DataIn ? QStringLiteral("in ~ \"") : QStringLiteral("out ~ \"")) + h +
               QLatin1Char('"');
    }
    // A quote inside the value would end the quoted string too early, so such a node yields no
    // expression.
    if (value.isEmpty() || value.contains(QLatin1Char('"')))
        return QString();
    return QStringLiteral("text ~ \"") + value + QLatin1Char('"');
}

void CDecodeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // The colours follow a new palette at once.
    if (const QTreeWidgetItem* top = m_tree->topLevelItem(0))
        for (int i = 0; i < top->childCount(); ++i) {
            QTreeWidgetItem* c = top->child(i);
            // The role was stored on the node by FillTree, so the sections can be recoloured
            // without decoding the item again.
            const QColor colour = RoleColour(m_tree->palette(), static_cast<DecodeRole>(c->data(0, kRoleRole).toInt()));
            // An empty brush takes away a colour set under the old palette.
            c->setBackground(0, colour.isValid() ? QBrush(colour) : QBrush());
        }
    Highlight();
}

// Builds the list of coloured stretches anew from m_ranges and the selected node's bytes. Order
// decides what is seen: the node's mark is added last and so lies over the section colours.
void CDecodeView::Highlight()
{
    QList<QTextEdit::ExtraSelection> sel;
    QTextDocument* doc = m_dump->document();
    // The hex and the character columns of bytes [offset, offset+length) of
    // a buffer, line by line (at most the lines shown).
    auto mark = [&](DecodeBuffer buffer, uint32_t offset, uint32_t length, const QTextCharFormat& fmt) {
        const std::vector<uint8_t>& bytes = buffer == DecodeBuffer::DataIn ? m_in : m_out;
        if (buffer == DecodeBuffer::None || length == 0 || offset >= bytes.size())
            return;
        // Added in 64 bits so that a large length cannot wrap round, then cut to the bytes the
        // dump holds.
        const uint64_t end64 = uint64_t{offset} + length;
        const uint32_t end = end64 < bytes.size() ? static_cast<uint32_t>(end64) : static_cast<uint32_t>(bytes.size());
        for (uint32_t at = offset; at < end;) {
            // One piece per dump line: offset 20 with length 21 gives bytes 20 to 31 and then 32
            // to 40.
            const uint32_t lineEnd = std::min<uint32_t>(end, (at / 16 + 1) * 16);
            const int p = DumpPosition(buffer, at);
            // b is one past the last byte's place in the line. Taking the remainder of lineEnd - 1
            // gives 16 for a piece that ends with the line, where lineEnd % 16 would give 0.
            const int a = static_cast<int>(at % 16), b = static_cast<int>(lineEnd - 1) % 16 + 1;
            QTextEdit::ExtraSelection hex;
            hex.cursor = QTextCursor(doc);
            hex.cursor.setPosition(p);
            // Three characters per byte less one, so the blank after the last pair stays unmarked:
            // a = 4 and b = 16 mark 35 characters.
            hex.cursor.setPosition(p + 3 * (b - a) - 1, QTextCursor::KeepAnchor);
            hex.format = fmt;
            sel.append(hex);
            QTextEdit::ExtraSelection chars;
            // Undoes the column part of DumpPosition to get back to the line's first character,
            // from which the character column is counted.
            const int lineStart = p - kHexColumn - 3 * a;
            chars.cursor = QTextCursor(doc);
            chars.cursor.setPosition(lineStart + kAsciiColumn + a);
            chars.cursor.setPosition(lineStart + kAsciiColumn + b, QTextCursor::KeepAnchor);
            chars.format = fmt;
            sel.append(chars);
            at = lineEnd;
        }
    };
    for (const Range& r : m_ranges) {
        QTextCharFormat f;
        f.setBackground(RoleColour(m_dump->palette(), r.Role));
        mark(r.Buffer, r.Offset, r.Length, f);
    }
    QTextCharFormat hl;
    // The palette's selection colours, the ground darkened or lightened
    // where needed so that the bytes read on it.
    const QColor hlText = m_dump->palette().color(QPalette::Active, QPalette::HighlightedText);
    hl.setBackground(PaletteColours::Readable(m_dump->palette().color(QPalette::Active, QPalette::Highlight),
                                              hlText.lightness() >= 128 ? QColor(Qt::black) : QColor(Qt::white),
                                              hlText));
    hl.setForeground(hlText);
    hl.setFontWeight(QFont::Bold);
    mark(m_hlBuffer, m_hlOffset, m_hlLength, hl);
    // Replaces the earlier selections as a whole, so marks of a node no longer current vanish
    // without being removed one by one.
    m_dump->setExtraSelections(sel);
}
