// A trace as the code that only reads it takes it: the file writer, the
// exports and the print. The readers of its active list, its items in
// trace order (viewed where they lie, or as the links list rows hold), its
// message lines and whether some item carries timing. The document is one;
// anything that holds a trace can be another.
#pragma once

#include "store/ReaderInfo.h"
#include "store/StoreItems.h"
#include "store/TraceItem.h"
#include "store/TraceStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>

class ITraceView {
public:
    virtual ~ITraceView() = default;

    // The active reader list (none when there is none).
    virtual IReader* GetReaders() const = 0;
    // The first reader of that list whose Id equals id, or none.
    virtual ReaderInfo* GetReader(uint32_t id) const = 0;

    virtual size_t GetItemCount() const = 0;
    // The item at index for reading now, without making one: scratch holds
    // a view of an item that was not made yet (valid until scratch is used
    // again). nullptr past the end.
    virtual const CTraceItem* PeekItem(size_t index, CStoreItemView& scratch) const = 0;
    // The data bytes (input and output) of the first count items as they
    // were counted when they came in, without a walk over them; an item
    // changed in place since is counted as it was, so a writer must check.
    // false when the trace cannot tell.
    virtual bool CountedDataBytes(size_t count, uint64_t& bytes) const = 0;
    // The row link of every item in trace order (an item may be visited
    // once more by another link that a row may hold). visit must not call
    // back into the trace.
    virtual void VisitItemLinks(const std::function<void(size_t index, CItemRef link)>& visit) const = 0;
    // Whether some item carries timing.
    virtual bool HasTiming() const = 0;

    virtual size_t GetLineCount() const = 0;
    virtual CMessageLine* GetLine(size_t index) const = 0;
};
