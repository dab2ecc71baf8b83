// The print source of a document: readers of its active list by position,
// an item's reader by Id, items and message lines by position.
#pragma once

#include "print/PrintUtility.h"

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
