#include "export/Export.h"

#include "engine/ListRows.h"
#include "engine/VarnoltDoc.h"

#include <unordered_set>

void FillExportReaders(const CVarnoltDoc& doc, CExportJob& job)
{
    job.Readers.clear();
    const IReader* readers = doc.GetReaders();
    const unsigned n = readers ? readers->GetCount() : 0;
    for (unsigned i = 0; i < n; ++i) {
        const ReaderInfo* r = readers->GetAt(i);
        job.Readers.push_back(r ? *r : ReaderInfo{});
    }
}

void ChooseExportRows(const IListRows& list, bool selectedOnly, bool filteredOnly, CExportJob& job)
{
    const CRowRefs& all = list.AllRows();
    job.Rows.assign(all.begin(), all.end());
    job.Selected.clear();
    job.AllRows = true;
    const bool filtered = filteredOnly && list.IsFiltered();
    if (!selectedOnly && !filtered)
        return;
    // A row is the same row wherever the list holds it: equal links.
    std::unordered_set<uint64_t> keep;
    if (selectedOnly) {
        // Selected rows are rows shown, so within the filter's rows.
        for (int n = 0;; ++n) {
            const CItemRef row = list.SelectedRef(n);
            if (row.Bits() == 0)
                break;
            keep.insert(row.Bits());
        }
    } else {
        for (int r = 0, n = list.RowCount(); r < n; ++r)
            keep.insert(list.RowRef(r).Bits());
    }
    for (size_t r = 0; r < job.Rows.size(); ++r)
        if (keep.count(job.Rows[r].Bits()))
            job.Selected.push_back(r);
    job.AllRows = false;
}
