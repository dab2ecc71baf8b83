/*
 * Moves what a journal store holds into the document, either by copying the items or by handing
 * the whole store over. Both ways go through the same steps: JournalStart stops at an unreadable
 * header before the document is touched, TakeJournalReaders replaces the file reader list, and
 * FinishJournal adds the message lines, sets the flags and settles the result. Only the step that
 * brings in the items differs between them.
 */
#include "files/JournalFile.h"

#include "engine/VarnoltDoc.h"
#include "store/TraceStore.h"

#include <cerrno>
#include <cstring>

namespace {

// The list is complete before it becomes the active one, and the tree is filled last because it
// takes its readers from GetReaders, which has to give the new list by then.
void TakeJournalReaders(CVarnoltDoc& doc, const CTraceStore& store)
{
    CSCVirtualDevice* fileList = doc.GetFileReaders();
    fileList->Clear();
    for (const ReaderInfo& reader : store.Readers())
        fileList->Append(std::make_unique<ReaderInfo>(reader));
    doc.MakeFileReadersActive();
    if (IReaderTreeView* tree = doc.GetReaderTree())
        tree->FillTree(doc.GetReaders());
}

// The end of a journal's open: lines, timing, flags and the result.
TraceFileResult FinishJournal(CVarnoltDoc& doc, const std::vector<CMessageLine>& lines, size_t timed,
                              const StoreResult& opened, TraceFileResult r)
{
    for (const CMessageLine& line : lines)
        doc.AppendLine(std::make_unique<CMessageLine>(line));
    // The list hears of timing once, after the items are in, and not at all when no item carries
    // any.
    if (timed)
        if (ICmdListView* list = doc.GetCmdList())
            list->TimingChanged();
    // Set for a cut journal as well; the result still turns to kTraceFileEndOfFile just below.
    doc.CanPrint = 1;
    doc.CanSave = 1;
    TellJournalResult(opened, r);
    return r;
}

TraceFileResult JournalStart(const StoreResult& opened)
{
    TraceFileResult r;
    r.Journal = true;
    r.Offset = opened.Offset;
    // Only a bad version ends the open here. A cut last record leaves the code at Ok, so the
    // callers go on loading, and FinishJournal reports it at the end.
    if (opened.Code == kStoreBadVersion)
        TellJournalResult(opened, r);
    return r;
}

}  // namespace

void TellJournalResult(const StoreResult& opened, TraceFileResult& r)
{
    if (opened.Code == kStoreBadVersion) {
        r.Code = kTraceFileBadVersion;
        r.Message = "not a journal this program reads (a damaged header or a later format)";
    } else if (opened.Code == kStoreEndOfFile) {
        r.Code = kTraceFileEndOfFile;
        r.Message = EndOfFileText();
    } else if (opened.Code == kStoreNoMemory) {
        r.Code = kTraceFileNoMemory;
        r.SystemError = ENOMEM;
        r.Message = FileErrorText(ENOMEM, "an unnamed file");
    }
}

TraceFileResult AdoptJournalStore(CVarnoltDoc& doc, std::unique_ptr<CTraceStore> store, const StoreResult& opened)
{
    TraceFileResult r = JournalStart(opened);
    if (r.Code != kTraceFileOk)
        return r;
    TakeJournalReaders(doc, *store);
    // Lines and count are copied out first: after the move below, store no longer points to
    // anything.
    const std::vector<CMessageLine> lines = store->Lines();
    const size_t timed = store->TimedCount();
    doc.AdoptStore(std::move(store));
    return FinishJournal(doc, lines, timed, opened, r);
}

TraceFileResult FillFromJournalStore(CVarnoltDoc& doc, const CTraceStore& store, const StoreResult& opened)
{
    TraceFileResult r = JournalStart(opened);
    if (r.Code != kTraceFileOk)
        return r;
    TakeJournalReaders(doc, store);

    const size_t n = store.Count();
    doc.ReserveItems(n);
    for (size_t i = 0; i < n; ++i) {
        CTraceItem* item = doc.NewBlockItem();
        const ItemBlockView v = store.Item(i);
        uint8_t* in = v.InLen ? doc.BlockBytes(v.InLen) : nullptr;
        uint8_t* out = v.OutLen ? doc.BlockBytes(v.OutLen) : nullptr;
        // A null buffer counts as a failure only when its length is not zero; an item without data
        // is valid.
        if (!item || (v.InLen && !in) || (v.OutLen && !out)) {
            doc.DropBlockItem(item);
            r.Code = kTraceFileNoMemory;
            r.SystemError = ENOMEM;
            r.Message = FileErrorText(ENOMEM, "an unnamed file");
            // Items appended before this one stay in the document, but FinishJournal is skipped,
            // so no lines are added and the two flags are not set here.
            return r;
        }
        item->ItemId = v.ItemId;
        item->CmdId = v.CmdId;
        item->ReaderId = v.ReaderId;
        item->Status = v.Status;
        if (in) {
            std::memcpy(in, v.In, v.InLen);
            item->DataIn.reset(in);
            item->DataInLen = v.InLen;
        }
        if (out) {
            std::memcpy(out, v.Out, v.OutLen);
            item->DataOut.reset(out);
            item->DataOutLen = v.OutLen;
        }
        item->TimeInsert = DecodeTimeWords(v.Time);
        if (v.HasTiming)
            item->SetTiming(v.TimeComplete, v.Duration);
        doc.AppendBlockItem(item);
    }
    return FinishJournal(doc, store.Lines(), store.TimedCount(), opened, r);
}

TraceFileResult ReadJournalInto(CVarnoltDoc& doc, const uint8_t* data, size_t size)
{
    // This store ends with the function, so its items have to be copied and not adopted.
    CTraceStore store;
    const StoreResult opened = store.OpenBytes(data, size);
    return FillFromJournalStore(doc, store, opened);
}
