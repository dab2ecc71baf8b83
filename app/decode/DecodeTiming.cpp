/*
 * Turns the timing of an item into a labelled section of its decode tree, using the preceding item
 * for the gap.
 */
#include "decode/DecodeTiming.h"

#include "store/TraceItem.h"
#include "text/Timing.h"

namespace dec {

void AppendTiming(CDecodeNode& root, const CTraceItem& item, const IDecodeList* list, size_t index)
{
    if (!item.HasTiming)
        return;
    CDecodeNode& timing = root.Add("Timing", DurationText(item));
    timing.Add("Duration", DurationText(item));
    timing.Add("Completed", CompletionText(item));
    // Testing index first keeps index - 1 from wrapping at the first item.
    const CTraceItem* previous = list && index > 0 ? list->GetDecodeItem(index - 1) : nullptr;
    if (previous && previous->HasTiming)
        timing.Add("Since previous item", SincePreviousText(item, previous));
}

}  // namespace dec
