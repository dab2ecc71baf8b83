// CDecodeView: the "Decode" tab. The decode tree of the selected row (label
// and value columns) above a hex dump of the item's input and output data
// (offsets, 16 bytes a line, ASCII); the header, command, response data and
// status word are set apart by colour, and the bytes of the selected node
// are highlighted. It follows the command list's selection the way the
// Send and Receive views do: the first selected row, kept while nothing is
// selected, emptied when the list is cleared.
#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

#include "decode/Decode.h"

class CCmdListView;
class QPlainTextEdit;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

class CDecodeView : public QWidget {
    Q_OBJECT
public:
    explicit CDecodeView(QWidget* parent = nullptr);

    // Follows that list's selection from now on.
    void Follow(CCmdListView* list);
    // Shows the decode of the row at that position of the list (its
    // neighbours give the pairing); nothing when there is no such row.
    void ShowRow(const IDecodeList& list, size_t row);
    void ShowItem(const CTraceItem& item);
    void ClearDecode();

    // The selected node with what lies below it (or, with all, the whole
    // tree) as "label: value" lines indented by two blanks per level, as
    // `qtr decode` writes them; the context menu's Copy puts it on the
    // clipboard.
    QString NodeText(bool all) const;
    void CopyNodes(bool all) const;

    QTreeWidget* Tree() const { return m_tree; }
    QPlainTextEdit* Dump() const { return m_dump; }
    // The dump's text position of a byte (buffer, offset), or -1 when the
    // byte is not shown.
    int DumpPosition(DecodeBuffer buffer, uint32_t offset) const;
    // The bytes the selected node stands for, as shown highlighted.
    DecodeBuffer HighlightBuffer() const { return m_hlBuffer; }
    uint32_t HighlightOffset() const { return m_hlOffset; }
    uint32_t HighlightLength() const { return m_hlLength; }
    // How many times a tree was shown (for tests and benchmarks).
    int Updates() const { return m_updates; }

    // At most this many bytes of each buffer go into the dump.
    static constexpr uint32_t kDumpLimit = 64 * 1024;

    // The byte under a text position of the dump (its hex or its character
    // column): false when the position shows no byte.
    bool DumpByteAt(int position, DecodeBuffer& buffer, uint32_t& offset) const;
    // Selects the smallest tree node that explains that byte (a click in
    // the dump does this); false when none does.
    bool SelectNodeForByte(DecodeBuffer buffer, uint32_t offset);
    // The item number a node links to (a pairing line: "GET RESPONSE in item
    // 3"), or -1.
    static qint64 LinkedItem(const QTreeWidgetItem* node);
    // A filter expression for a node: its field (code, status, cla, ins,
    // sw) or its bytes ("in ~ ..."), else its value as text.
    QString NodeFilterExpression(const QTreeWidgetItem* node) const;

signals:
    // Apply as Filter (apply) or Prepare as Filter from the tree.
    void filterRequested(const QString& expression, bool apply);
    // A pairing line was followed: go to that item.
    void itemLinkActivated(uint32_t itemId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void OnSelectionChanged();
    void OnNodeSelected();
    void Show(const CDecodeNode& root, const CTraceItem& item);
    void FillTree(QTreeWidgetItem* parent, const CDecodeNode& node, int& budget);
    void BuildDump(const CTraceItem& item);
    void Highlight();

    CCmdListView* m_list = nullptr;
    QSplitter* m_split;
    QTreeWidget* m_tree;
    QPlainTextEdit* m_dump;
    // The dumped bytes (copies: the item may go while they are shown).
    std::vector<uint8_t> m_in, m_out;
    int m_inStart = -1, m_outStart = -1;  // text position of each buffer's first line
    // Colour ranges of the top sections (role, buffer, offset, length).
    struct Range {
        DecodeRole Role;
        DecodeBuffer Buffer;
        uint32_t Offset, Length;
    };
    std::vector<Range> m_ranges;
    DecodeBuffer m_hlBuffer = DecodeBuffer::None;
    uint32_t m_hlOffset = 0, m_hlLength = 0;
    int m_updates = 0;
    CDecodeNode m_root;  // rebuilt in place for each selection
};
