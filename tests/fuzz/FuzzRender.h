// Renderers for the fuzz targets that touch every text a trace item and a
// document can show, and comparisons of what a round trip keeps.
#pragma once

#include "FuzzCheck.h"

#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "text/Vocabulary.h"

#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// Every column text and detail text of an item, joined (so that the
// compiler cannot drop the work and two renderings can be compared).
inline std::string RenderItem(const CTraceItem& item, const ReaderInfo* reader)
{
    std::string all;
    const RowTexts row = BuildRowTexts(item, reader);
    for (int c = 0; c < kColumnCount; ++c) {
        const std::string cell = BuildCellText(item, reader, c);
        FUZZ_CHECK(cell == row[static_cast<size_t>(c)], "a cell text differs from its row text");
        all += cell;
        all += '\t';
    }
    all += CommandDetailText(item);
    all += BytesDetailText(item.DataIn.get(), item.DataInLen);
    all += BytesDetailText(item.DataOut.get(), item.DataOutLen);
    return all;
}

inline std::string RenderDoc(const CVarnoltDoc& doc)
{
    std::string all;
    for (size_t i = 0; i < doc.GetItemCount(); ++i) {
        const CTraceItem* item = doc.GetItem(i);
        FUZZ_CHECK(item != nullptr, "an item of the count is missing");
        all += RenderItem(*item, doc.GetReader(item->ReaderId));
        all += '\n';
    }
    for (size_t i = 0; i < doc.GetLineCount(); ++i)
        all += doc.GetLine(i)->Text + '\n';
    return all;
}

inline bool SameBytes(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen)
{
    return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

// The fields an item keeps through a file or the clipboard.
inline bool SameItem(const CTraceItem& a, const CTraceItem& b, bool withTime)
{
    return a.ItemId == b.ItemId && a.CmdId == b.CmdId && a.ReaderId == b.ReaderId && a.Status == b.Status &&
           SameBytes(a.DataIn.get(), a.DataInLen, b.DataIn.get(), b.DataInLen) &&
           SameBytes(a.DataOut.get(), a.DataOutLen, b.DataOut.get(), b.DataOutLen) &&
           (!withTime || a.TimeInsert == b.TimeInsert) && a.HasTiming == b.HasTiming &&
           (!a.HasTiming || (a.TimeComplete == b.TimeComplete && a.Duration == b.Duration));
}

}  // namespace fuzz
