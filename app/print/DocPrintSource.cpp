#include "print/DocPrintSource.h"

#include "engine/VarnoltDoc.h"

const ReaderInfo* CDocPrintSource::ReaderAt(uint32_t index) const
{
    const IReader* readers = m_doc.GetReaders();
    if (readers == nullptr || index >= readers->GetCount())
        return nullptr;
    return readers->GetAt(index);
}

const ReaderInfo* CDocPrintSource::ReaderOfItem(const CTraceItem& item) const
{
    return m_doc.GetReader(item.ReaderId);
}

const CTraceItem* CDocPrintSource::ItemAt(uint32_t index) const
{
    return m_doc.GetItem(index);
}

const CMessageLine* CDocPrintSource::LineAt(uint32_t index) const
{
    return m_doc.GetLine(index);
}
