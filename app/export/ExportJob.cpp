#include "export/Export.h"

#include "engine/VarnoltDoc.h"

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
