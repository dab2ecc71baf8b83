// The "Timing" section of an item's decode tree: how long the request took,
// when it completed and how long after the item before it.
#pragma once

#include "decode/Decode.h"

namespace dec {

// Appends "Timing" with "Duration" (ms with microseconds), "Completed"
// (local time with microseconds) and, when the item before it in list order
// has timing too, "Since previous item"; nothing for an item without timing.
void AppendTiming(CDecodeNode& root, const CTraceItem& item, const IDecodeList* list, size_t index);

}  // namespace dec
