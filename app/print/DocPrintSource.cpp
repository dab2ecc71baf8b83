#include "print/DocPrintSource.h"

#include "decode/Secrets.h"

#include "engine/VarnoltDoc.h"

#include <unordered_map>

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

CDocItemsPrintSource::CDocItemsPrintSource(const CVarnoltDoc& doc, std::vector<const CTraceItem*> items)
    : CDocPrintSource(doc), m_items(std::move(items))
{
    std::unordered_map<const CTraceItem*, uint32_t> position;
    position.reserve(m_items.size());
    for (const CTraceItem* item : m_items)
        position.emplace(item, 0);
    const size_t n = doc.GetItemCount();
    for (size_t i = 0; i < n; ++i) {
        auto it = position.find(doc.GetItem(i));
        if (it != position.end())
            it->second = static_cast<uint32_t>(i);
    }
    m_numbers.reserve(m_items.size());
    for (const CTraceItem* item : m_items)
        m_numbers.push_back(position[item]);
}

const CTraceItem* CDocItemsPrintSource::ItemAt(uint32_t index) const
{
    return index < m_items.size() ? m_items[index] : nullptr;
}

uint32_t CDocItemsPrintSource::ItemNumberAt(uint32_t index) const
{
    return index < m_numbers.size() ? m_numbers[index] : index;
}

CHiddenSecretsPrintSource::CHiddenSecretsPrintSource(const IPrintSource& source) : m_source(source) {}

CHiddenSecretsPrintSource::~CHiddenSecretsPrintSource() = default;

const ReaderInfo* CHiddenSecretsPrintSource::ReaderOfItem(const CTraceItem& item) const
{
    const auto it = m_original.find(&item);
    return m_source.ReaderOfItem(it != m_original.end() ? *it->second : item);
}

const CTraceItem* CHiddenSecretsPrintSource::ItemAt(uint32_t index) const
{
    const CTraceItem* item = m_source.ItemAt(index);
    CSecretSpan span;
    if (item == nullptr || !FindSecretSpan(*item, span))
        return item;
    auto& masked = m_masked[index];
    if (!masked)
        masked = std::make_unique<CMaskedItem>();
    const CTraceItem& copy = masked->Make(*item, span);
    m_original[&copy] = item;
    return &copy;
}
