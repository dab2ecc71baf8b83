#include "export/Export.h"

#include "engine/ListRows.h"
#include "store/TraceView.h"

#include <unordered_set>

void FillExportReaders(const ITraceView& trace, CExportJob& job)
{
    job.Readers.clear();
    const IReader* readers = trace.GetReaders();
    const unsigned n = readers ? readers->GetCount() : 0;
    for (unsigned i = 0; i < n; ++i) {
        const ReaderInfo* r = readers->GetAt(i);
        job.Readers.push_back(r ? *r : ReaderInfo{});
    }
}

void ChooseExportRows(const IListRows& list, bool selectedOnly, bool filteredOnly, CExportJob& job)
{
    job.Rows = list.AllRows();
    job.Selected.clear();
    job.AllRows = true;
    const bool filtered = filteredOnly && list.IsFiltered();
    if (!selectedOnly && !filtered)
        return;
    // A row is the same row wherever the list holds it: equal links. The
    // rows chosen (shown, or selected, which are shown rows) come in list
    // order, so one walk over every row finds them; a row that the walk
    // does not find in its order has them found by a set instead.
    auto chosen = [&list, selectedOnly](int n) { return selectedOnly ? list.SelectedRef(n) : list.RowRef(n); };
    job.AllRows = false;
    size_t at = 0;
    for (int n = 0;; ++n) {
        const uint64_t bits = chosen(n).Bits();
        if (bits == 0)
            return;
        while (at < job.Rows.size() && job.Rows[at].Bits() != bits)
            ++at;
        if (at == job.Rows.size())
            break;
        job.Selected.push_back(at++);
    }
    job.Selected.clear();
    std::unordered_set<uint64_t> keep;
    for (int n = 0;; ++n) {
        const uint64_t bits = chosen(n).Bits();
        if (bits == 0)
            break;
        keep.insert(bits);
    }
    for (size_t r = 0; r < job.Rows.size(); ++r)
        if (keep.count(job.Rows[r].Bits()))
            job.Selected.push_back(r);
}
