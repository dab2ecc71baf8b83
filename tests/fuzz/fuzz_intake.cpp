// Capture-record intake: a stream of records (each prefixed by a 16-bit
// length) goes through the document's intake as the monitor thread hands
// them over; every item that results is rendered. The intake keeps exactly
// the records the protocol parser accepts and that are not markers.
#include "FuzzRender.h"

#include "protocol.h"

#include <memory>
#include <vector>

// Parses each record itself to predict the item count, timings and refusals, then compares these
// with what the document holds after the whole stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CVarnoltDoc doc;
    size_t expectItems = 0, expectMalformed = 0;
    struct Timed {
        bool has = false;
        uint64_t complete = 0, duration = 0;
    };
    std::vector<Timed> timed;
    bool ended = false;
    size_t pos = 0;
    // A lone last byte cannot hold a length and is ignored; nothing after an end marker is fed.
    while (pos + 2 <= size && !ended) {
        // The low byte comes first: bytes 05 01 give 0x0105, or 261.
        size_t len = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        // A length beyond the input takes what is left: 261 with 10 bytes remaining becomes a
        // 10-byte record.
        if (len > size - pos)
            len = size - pos;
        qw_record_view v{};
        const int parsed = qw_parse_record(data + pos, len, &v);
        // An empty record is still handed over below, but must count neither as an item nor as
        // malformed.
        if (len > 0) {
            if (parsed == QW_PARSE_SHORT)
                ++expectMalformed;
            else if (v.code != MARKER_END_OF_CAPTURE && v.code != MARKER_READER_CLOSED) {
                ++expectItems;
                Timed t;
                t.has = qw_parse_time_block(data + pos, len, &v, &t.complete, &t.duration) == 1;
                timed.push_back(t);
            }
        }
        // The copy has the record's exact size, so a memory checker can catch a read past its end;
        // the move hands it to the intake.
        auto record = std::make_unique<uint8_t[]>(len ? len : 1);
        if (len)
            std::memcpy(record.get(), data + pos, len);
        const int r = doc.AddRecord(std::move(record), static_cast<uint32_t>(len));
        const bool isEnd = len > 0 && parsed != QW_PARSE_SHORT && v.code == MARKER_END_OF_CAPTURE;
        FUZZ_CHECK((r == kRecordEndOfCapture) == isEnd, "only the end marker ends the recording");
        ended = isEnd;
        pos += len;
    }
    FUZZ_CHECK(doc.GetItemCount() == expectItems, "one item per accepted record");
    FUZZ_CHECK(doc.GetItemCount() == timed.size(), "each item's timing is known");
    // Timings were pushed in arrival order, so index i in both lists means the same record.
    for (size_t i = 0; i < doc.GetItemCount(); ++i) {
        const CTraceItem* item = doc.GetItem(i);
        FUZZ_CHECK(item->HasTiming == timed[i].has, "an item has timing when its record carries a time block");
        FUZZ_CHECK(!item->HasTiming || (item->TimeComplete == timed[i].complete && item->Duration == timed[i].duration),
                   "an item keeps its record's times");
    }
    FUZZ_CHECK(doc.MalformedRecords.load() == expectMalformed, "every refused record is counted");
    for (size_t i = 0; i < doc.GetItemCount(); ++i)
        FUZZ_CHECK(doc.GetItem(i)->ItemId == i, "items are numbered by arrival");
    fuzz::RenderDoc(doc);
    return 0;
}
