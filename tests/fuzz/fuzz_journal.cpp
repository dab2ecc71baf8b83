// Journals and the store: any bytes read as a journal never read past
// their end, the store indexes the same records the reader finds, and a
// journal item written again gives its payload byte for byte. Bytes that
// are no journal are opened by the store as a trace file, to what File Open
// reads of them.
#include "FuzzCheck.h"

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"
#include "store/Journal.h"
#include "store/TraceStore.h"

#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the input's bytes, so that a read past them is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    const uint8_t* bytes = copy.get();

    const JournalContents c = ReadJournalBytes(bytes, size);
    FUZZ_CHECK(c.End <= size, "the whole records end inside the bytes");
    FUZZ_CHECK(!c.HeaderOk || c.Cut == (c.End != size), "cut exactly when bytes follow the whole records");

    CTraceStore store;
    const StoreResult r = store.OpenBytes(bytes, size);
    if (IsJournal(bytes, size)) {
        FUZZ_CHECK(r.Journal, "a journal opens as one");
        if (c.HeaderOk) {
            FUZZ_CHECK(store.Count() == c.Items.size(), "the store indexes the items the reader finds");
            FUZZ_CHECK(r.Offset == c.End, "the store stops where the reader stops");
            FUZZ_CHECK((r.Code == kStoreEndOfFile) == c.Cut, "a cut journal is told");
            for (size_t i = 0; i < store.Count(); ++i) {
                const ItemBlockView v = store.Item(i);
                FUZZ_CHECK(v.ItemId == c.Items[i].ItemId && v.InLen == c.Items[i].InLen &&
                               v.OutLen == c.Items[i].OutLen && v.In == c.Items[i].In,
                           "store and reader agree on the items");
                CTraceItem item;
                store.CopyItem(i, item);
                const std::string again = EncodeJournalItem(item);
                const uint8_t* payload = v.Time + 14 - (38 + v.InLen + v.OutLen);
                FUZZ_CHECK(again.size() == 38u + v.InLen + v.OutLen + (v.HasTiming ? 16u : 0u),
                           "an item written again has its size");
                FUZZ_CHECK(std::memcmp(again.data(), payload, again.size()) == 0,
                           "an item written again gives its bytes");
            }
            FUZZ_CHECK(store.Readers().size() == c.Readers.size() && store.Lines().size() == c.Lines.size(),
                       "store and reader agree on readers and lines");
        }
    } else {
        CVarnoltDoc doc;
        const TraceFileResult t = ReadTraceBytes(doc, bytes, size);
        FUZZ_CHECK(t.Code == r.Code && t.Version == r.Version, "store and File Open agree on the result");
        FUZZ_CHECK(doc.GetItemCount() == store.Count(), "store and File Open agree on the items");
        FUZZ_CHECK(doc.GetLineCount() == store.Lines().size(), "store and File Open agree on the lines");
        for (size_t i = 0; i < store.Count(); ++i) {
            const CTraceItem* d = doc.GetItem(i);
            const ItemBlockView v = store.Item(i);
            FUZZ_CHECK(d->ItemId == v.ItemId && d->CmdId == v.CmdId && d->ReaderId == v.ReaderId &&
                           d->Status == v.Status && d->DataInLen == v.InLen && d->DataOutLen == v.OutLen &&
                           d->HasTiming == v.HasTiming && d->TimeComplete == v.TimeComplete,
                       "store and File Open give the same item");
            FUZZ_CHECK((v.InLen == 0 || std::memcmp(d->DataIn.get(), v.In, v.InLen) == 0) &&
                           (v.OutLen == 0 || std::memcmp(d->DataOut.get(), v.Out, v.OutLen) == 0),
                       "store and File Open give the same data");
        }
    }
    return 0;
}
