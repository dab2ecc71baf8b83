/*
 * Looks up readers, items and messages of a trace by position for a print job. The source for
 * chosen rows remembers where each row lies in the whole trace, so its printed numbers are those
 * of a full print. The masking source wraps another one and keeps its last copy together with the
 * original. ItemAt works through state held in the source, so finish with one item before asking
 * for the next.
 */
#include "print/DocPrintSource.h"

#include "decode/Secrets.h"

#include <unordered_map>

const ReaderInfo* CDocPrintSource::ReaderAt(uint32_t index) const
{
    const IReader* readers = m_trace.GetReaders();
    if (readers == nullptr || index >= readers->GetCount())
        return nullptr;
    return readers->GetAt(index);
}

const ReaderInfo* CDocPrintSource::ReaderOfItem(const CTraceItem& item) const
{
    return m_trace.GetReader(item.ReaderId);
}

const CTraceItem* CDocPrintSource::ItemAt(uint32_t index) const
{
    return m_trace.PeekItem(index, m_view);
}

const CMessageLine* CDocPrintSource::LineAt(uint32_t index) const
{
    return m_trace.GetLine(index);
}

CDocItemsPrintSource::CDocItemsPrintSource(const ITraceView& trace, CRowRefs rows)
    : CDocPrintSource(trace), m_rows(std::move(rows))
{
    // Rows are found by their links (a row of an item that is not in the
    // trace prints as position 0).
    std::unordered_map<uint64_t, uint32_t> position;
    position.reserve(m_rows.size());
    for (const CItemRef& row : m_rows)
        position.emplace(row.Bits(), 0);
    // One pass over the trace fills in the positions, so no row needs a search of its own: with
    // trace links a, b, c, d and rows d, b the numbers become 3 and 1.
    trace.VisitItemLinks([&position](size_t i, CItemRef link) {
        auto it = position.find(link.Bits());
        if (it != position.end())
            it->second = static_cast<uint32_t>(i);
    });
    m_numbers.reserve(m_rows.size());
    for (const CItemRef& row : m_rows)
        m_numbers.push_back(position[row.Bits()]);
}

const CTraceItem* CDocItemsPrintSource::ItemAt(uint32_t index) const
{
    return index < m_rows.size() ? m_rows[index].Peek(m_view) : nullptr;
}

uint32_t CDocItemsPrintSource::ItemNumberAt(uint32_t index) const
{
    return index < m_numbers.size() ? m_numbers[index] : index;
}

CHiddenSecretsPrintSource::CHiddenSecretsPrintSource(const IPrintSource& source)
    : m_source(source), m_masked(std::make_unique<CMaskedItem>())
{}

// Defined here because the unique_ptr needs the complete CMaskedItem, which the header only
// declares.
CHiddenSecretsPrintSource::~CHiddenSecretsPrintSource() = default;

const ReaderInfo* CHiddenSecretsPrintSource::ReaderOfItem(const CTraceItem& item) const
{
    // The copy stands for an item of the wrapped source, so that source is asked about the
    // original instead.
    return m_source.ReaderOfItem(&item == m_copy ? *m_original : item);
}

const CTraceItem* CHiddenSecretsPrintSource::ItemAt(uint32_t index) const
{
    const CTraceItem* item = m_source.ItemAt(index);
    CSecretSpan span;
    if (item == nullptr || !FindSecretSpan(*item, span))
        return item;
    m_copy = &m_masked->Make(*item, span);
    m_original = item;
    return m_copy;
}
