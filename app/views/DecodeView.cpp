#include "views/DecodeView.h"

#include "store/TraceItem.h"
#include "views/CmdListView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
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
    size_t GetDecodeCount() const override { return static_cast<size_t>(m_list.RowCount()); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        return index < GetDecodeCount() ? m_list.RowItem(static_cast<int>(index)) : nullptr;
    }

private:
    const CCmdListView& m_list;
};

constexpr int kRoleBuffer = Qt::UserRole;
constexpr int kRoleOffset = Qt::UserRole + 1;
constexpr int kRoleLength = Qt::UserRole + 2;

// Nodes shown in the tree at most (a huge answer can hold many objects).
constexpr int kMaxTreeNodes = 5000;
// Trees up to this size open whole; larger ones to their second level.
constexpr int kExpandAllNodes = 400;

// One dump line: offset (8), 2 blanks, 16 x "XX ", 1 blank, 16 characters.
constexpr int kHexColumn = 10;
constexpr int kAsciiColumn = kHexColumn + 16 * 3 + 1;
constexpr int kLineLength = kAsciiColumn + 16;  // without the line break

QColor RoleColour(DecodeRole role)
{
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

void AppendDump(QString& text, const std::vector<uint8_t>& bytes, uint32_t total)
{
    static const char kHex[] = "0123456789ABCDEF";
    const size_t n = bytes.size();
    for (size_t line = 0; line * 16 < n; ++line) {
        char buf[kLineLength + 1];
        std::snprintf(buf, sizeof buf, "%08zX", line * 16);
        buf[8] = buf[9] = ' ';
        for (int i = 0; i < 16; ++i) {
            const size_t at = line * 16 + static_cast<size_t>(i);
            char* h = buf + kHexColumn + 3 * i;
            char* a = buf + kAsciiColumn + i;
            if (at < n) {
                h[0] = kHex[bytes[at] >> 4];
                h[1] = kHex[bytes[at] & 15];
                *a = bytes[at] >= 0x20 && bytes[at] < 0x7F ? static_cast<char>(bytes[at]) : '.';
            } else {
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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_split = new QSplitter(Qt::Vertical, this);
    m_split->setChildrenCollapsible(false);
    m_tree = new QTreeWidget(m_split);
    m_tree->setColumnCount(2);
    m_tree->setHeaderLabels({QStringLiteral("Label"), QStringLiteral("Value")});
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
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnNodeSelected(); });
    // Copy from the tree's own menu: the main window's Edit ▸ Copy keeps
    // copying trace items.
    m_tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(QStringLiteral("Copy"), m_tree);
    connect(copy, &QAction::triggered, this, [this] { CopyNodes(false); });
    auto* copyAll = new QAction(QStringLiteral("Copy all"), m_tree);
    connect(copyAll, &QAction::triggered, this, [this] { CopyNodes(true); });
    m_tree->addAction(copy);
    m_tree->addAction(copyAll);
}

QString CDecodeView::NodeText(bool all) const
{
    QString text;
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
    const QString text = NodeText(all);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void CDecodeView::Follow(CCmdListView* list)
{
    m_list = list;
    if (list == nullptr)
        return;
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { OnSelectionChanged(); });
    connect(list->Model(), &QAbstractItemModel::modelReset, this, [this] { ClearDecode(); });
}

void CDecodeView::OnSelectionChanged()
{
    if (m_list == nullptr)
        return;
    int first = -1;
    for (const QItemSelectionRange& r : m_list->selectionModel()->selection())
        if (first < 0 || r.top() < first)
            first = r.top();
    if (first < 0)
        return;  // as the Send and Receive views: the last row stays shown
    const CListRows rows(*m_list);
    ShowRow(rows, static_cast<size_t>(first));
}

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
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    m_ranges.clear();
    auto* top = new QTreeWidgetItem(m_tree, {QStringLiteral("Item"), QString::fromStdString(root.Value)});
    top->setData(0, kRoleBuffer, 0);
    int budget = kMaxTreeNodes;
    for (const CDecodeNode& c : root.Children) {
        FillTree(top, c, budget);
        // The colours of the dump: each section, with the command's data,
        // the response's data and its SW over them.
        if (c.Role != DecodeRole::None && c.Length > 0)
            m_ranges.push_back({c.Role, c.Buffer, c.Offset, c.Length});
        for (const CDecodeNode& g : c.Children)
            if ((g.Role == DecodeRole::CommandData || g.Role == DecodeRole::ResponseData ||
                 g.Role == DecodeRole::StatusWord) &&
                g.Length > 0)
                m_ranges.push_back({g.Role, g.Buffer, g.Offset, g.Length});
    }
    if (kMaxTreeNodes - budget <= kExpandAllNodes) {
        m_tree->expandAll();
        m_tree->resizeColumnToContents(0);
    } else
        m_tree->expandToDepth(1);
    m_tree->setUpdatesEnabled(true);
    BuildDump(item);
    m_hlBuffer = DecodeBuffer::None;
    m_hlOffset = m_hlLength = 0;
    Highlight();
    ++m_updates;
}

void CDecodeView::FillTree(QTreeWidgetItem* parent, const CDecodeNode& node, int& budget)
{
    if (budget <= 0) {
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
    if (parent->parent() == nullptr) {
        const QColor c = RoleColour(node.Role);
        if (c.isValid())
            it->setBackground(0, c);
    }
    for (const CDecodeNode& ch : node.Children)
        FillTree(it, ch, budget);
}

void CDecodeView::BuildDump(const CTraceItem& item)
{
    auto copy = [](const DataBuffer& p, uint32_t n, std::vector<uint8_t>& out) {
        const uint32_t k = p ? (n < kDumpLimit ? n : kDumpLimit) : 0;
        out.assign(p ? p.get() : nullptr, p ? p.get() + k : nullptr);
    };
    copy(item.DataIn, item.DataInLen, m_in);
    copy(item.DataOut, item.DataOutLen, m_out);
    QString text;
    text.reserve(static_cast<int>((m_in.size() + m_out.size()) / 16 * (kLineLength + 1) + 200));
    const uint32_t inLen = item.DataIn ? item.DataInLen : 0;
    const uint32_t outLen = item.DataOut ? item.DataOutLen : 0;
    text += QStringLiteral("Data in: %1 bytes\n").arg(inLen);
    m_inStart = static_cast<int>(text.size());
    // Everything is shown, PINs and keys too: the user is looking at their
    // own trace (exports are what hide them).
    AppendDump(text, m_in, inLen);
    text += QStringLiteral("\nData out: %1 bytes\n").arg(outLen);
    m_outStart = static_cast<int>(text.size());
    AppendDump(text, m_out, outLen);
    m_dump->setPlainText(text);
}

int CDecodeView::DumpPosition(DecodeBuffer buffer, uint32_t offset) const
{
    const std::vector<uint8_t>& bytes = buffer == DecodeBuffer::DataIn ? m_in : m_out;
    const int start = buffer == DecodeBuffer::DataIn ? m_inStart : m_outStart;
    if (buffer == DecodeBuffer::None || start < 0 || offset >= bytes.size())
        return -1;
    return start + static_cast<int>(offset / 16) * (kLineLength + 1) + kHexColumn + 3 * static_cast<int>(offset % 16);
}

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
    if (pos >= 0 && m_hlLength > 0) {
        QTextCursor c(m_dump->document());
        c.setPosition(pos);
        m_dump->setTextCursor(c);
        m_dump->ensureCursorVisible();
    }
}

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
        const uint64_t end64 = uint64_t{offset} + length;
        const uint32_t end = end64 < bytes.size() ? static_cast<uint32_t>(end64) : static_cast<uint32_t>(bytes.size());
        for (uint32_t at = offset; at < end;) {
            const uint32_t lineEnd = std::min<uint32_t>(end, (at / 16 + 1) * 16);
            const int p = DumpPosition(buffer, at);
            const int a = static_cast<int>(at % 16), b = static_cast<int>(lineEnd - 1) % 16 + 1;
            QTextEdit::ExtraSelection hex;
            hex.cursor = QTextCursor(doc);
            hex.cursor.setPosition(p);
            hex.cursor.setPosition(p + 3 * (b - a) - 1, QTextCursor::KeepAnchor);
            hex.format = fmt;
            sel.append(hex);
            QTextEdit::ExtraSelection chars;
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
        f.setBackground(RoleColour(r.Role));
        mark(r.Buffer, r.Offset, r.Length, f);
    }
    QTextCharFormat hl;
    hl.setBackground(QColor(0x1E, 0x50, 0xB4));
    hl.setForeground(Qt::white);
    hl.setFontWeight(QFont::Bold);
    mark(m_hlBuffer, m_hlOffset, m_hlLength, hl);
    m_dump->setExtraSelections(sel);
}
