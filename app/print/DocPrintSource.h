// The print source of a document: readers of its active list by position,
// an item's reader by Id, items and message lines by position.
#pragma once

#include "print/PrintUtility.h"

#include <vector>

class CVarnoltDoc;

class CDocPrintSource : public IPrintSource {
public:
    explicit CDocPrintSource(const CVarnoltDoc& doc) : m_doc(doc) {}

    const ReaderInfo* ReaderAt(uint32_t index) const override;
    const ReaderInfo* ReaderOfItem(const CTraceItem& item) const override;
    const CTraceItem* ItemAt(uint32_t index) const override;
    const CMessageLine* LineAt(uint32_t index) const override;

private:
    const CVarnoltDoc& m_doc;
};

// The print source of some of a document's items (the rows a filter shows,
// or the selected ones): the document's readers and message log, the given
// items in the given order, each printed with its position in the trace.
class CDocItemsPrintSource : public CDocPrintSource {
public:
    CDocItemsPrintSource(const CVarnoltDoc& doc, std::vector<const CTraceItem*> items);

    const CTraceItem* ItemAt(uint32_t index) const override;
    uint32_t ItemNumberAt(uint32_t index) const override;

private:
    std::vector<const CTraceItem*> m_items;
    std::vector<uint32_t> m_numbers;
};
