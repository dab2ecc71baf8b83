/*
 * Exercises the document that turns captured records into trace items and keeps its views
 * informed. Most tests build a record in memory, hand its buffer to AddRecord and then look at the
 * items, counters and calls that result; recording views stand in for windows and note what they
 * were told. Items are reached by position, while the number in ItemId is given once and survives
 * removals. The last tests cover the events and the dispatcher that let a monitor thread add rows
 * while the user-interface thread waits.
 */
#include "RecordingViews.h"
#include "engine/VarnoltDoc.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

std::unique_ptr<uint8_t[]> MakeRecord(uint32_t code, uint32_t reader, const std::vector<uint8_t>& in,
                                      const std::vector<uint8_t>& out, uint32_t status, uint32_t* len)
{
    // The buffer gets exactly the size the record needs for both data lengths, and the length
    // handed on is the one the builder returns, so a record from here is complete and has no spare
    // bytes.
    const size_t n = qw_record_size(static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size()));
    auto buf = std::make_unique<uint8_t[]>(n);
    *len = static_cast<uint32_t>(qw_build_record(buf.get(), n, code, reader, in.data(),
                                                 static_cast<uint32_t>(in.size()), out.data(),
                                                 static_cast<uint32_t>(out.size()), status));
    return buf;
}

// Sends one well-formed record through the intake and returns its verdict. The document takes
// ownership of the buffer, so a test can compare only with its own copy of the bytes. Status 0 and
// reader 1 are the defaults.
int Feed(CVarnoltDoc& doc, uint32_t code, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
         uint32_t status = 0, uint32_t reader = 1)
{
    uint32_t len = 0;
    auto rec = MakeRecord(code, reader, in, out, status, &len);
    return doc.AddRecord(std::move(rec), len);
}

std::unique_ptr<uint8_t[]> Bytes(const std::vector<uint8_t>& v)
{
    // At least one byte is allocated, and the copy is skipped for an empty vector, whose data
    // pointer may be null and must not reach memcpy.
    auto p = std::make_unique<uint8_t[]>(v.size() ? v.size() : 1);
    if (!v.empty())
        std::memcpy(p.get(), v.data(), v.size());
    return p;
}

}  // namespace

TEST(Intake, NumbersItemsCopiesDataAndCountsBytes)
{
    CVarnoltDoc doc;
    EXPECT_EQ(Feed(doc, 0x00310014, {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 4, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0}, 0),
              kRecordMore);
    EXPECT_EQ(Feed(doc, 0x00310008, {1, 2, 3, 4, 5}, {6, 7}, 0xC00000BB, 3), kRecordMore);
    EXPECT_EQ(Feed(doc, 0x00310038, {}, {6, 0}), kRecordMore);
    EXPECT_EQ(Feed(doc, 0x00310004, {}, {}), kRecordMore);
    ASSERT_EQ(doc.GetItemCount(), 4u);
    // Input and output lengths both count: 13 + 10 for the first record, 5 + 2 for the second and
    // 0 + 2 for the third, 32 in all. The last record has no data and adds nothing.
    EXPECT_EQ(doc.TotalBytes.load(), 13u + 10 + 5 + 2 + 2);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(doc.GetItem(i)->ItemId, i);

    const CTraceItem* b = doc.GetItem(1);
    EXPECT_EQ(b->CmdId, 0x00310008u);
    EXPECT_EQ(b->ReaderId, 3u);
    EXPECT_EQ(b->Status, 0xC00000BBu);
    ASSERT_EQ(b->DataInLen, 5u);
    EXPECT_EQ(std::memcmp(b->DataIn.get(), "\x01\x02\x03\x04\x05", 5), 0);
    ASSERT_EQ(b->DataOutLen, 2u);
    EXPECT_EQ(b->DataOut[1], 7);
    EXPECT_NE(b->TimeInsert.wYear, 0);

    const CTraceItem* c = doc.GetItem(2);
    EXPECT_EQ(c->DataInLen, 0u);
    // Data of length zero is kept as a null pointer, so code that reads DataIn or DataOut has to
    // look at the length first.
    EXPECT_EQ(c->DataIn, nullptr);
    const CTraceItem* d = doc.GetItem(3);
    EXPECT_EQ(d->DataOut, nullptr);
    EXPECT_EQ(doc.GetItem(4), nullptr);
}

TEST(Intake, MarkersGiveNoItem)
{
    CVarnoltDoc doc;
    Feed(doc, 0x00310014, {1, 2, 3, 4, 5}, {6, 7});
    // Both markers leave the item count and the 5 + 2 = 7 bytes as they were. They differ in the
    // result: a closed reader lets the capture go on, and the end marker tells the caller to stop.
    EXPECT_EQ(Feed(doc, MARKER_READER_CLOSED, {}, {}, 0, 1), kRecordMore);
    EXPECT_EQ(Feed(doc, MARKER_END_OF_CAPTURE, {}, {}, 0, QW_NO_READER_ID), kRecordEndOfCapture);
    EXPECT_EQ(doc.GetItemCount(), 1u);
    EXPECT_EQ(doc.TotalBytes.load(), 7u);
    // The intake numbers by the trace's size: the next item is 1.
    Feed(doc, 0x00310014, {}, {});
    EXPECT_EQ(doc.GetItem(1)->ItemId, 1u);
}

TEST(Intake, AbsentEmptyAndMalformedRecordsAreRefused)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t length;  // as passed; may be less than bytes.size()
    };
    // code 0x00310014, reader 1, N, data, M, data, status
    std::vector<uint8_t> good = {0x14, 0, 0x31, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB, 1, 0, 0, 0, 0xCC, 0, 0, 0, 0};
    // The input length sits at offset 8 and becomes 0xFFFFFFFF. Added to an offset in 32 bits it
    // would wrap round to a small number, so a bounds check written as a sum could let it pass.
    std::vector<uint8_t> hugeN = good;
    hugeN[8] = 0xFF, hugeN[9] = 0xFF, hugeN[10] = 0xFF, hugeN[11] = 0xFF;
    // With two input bytes the output length sits at offset 14 and becomes 0x7FFFFFF0, a value
    // that is still positive as a signed number but overflows one as soon as 18, the offset of the
    // data, is added.
    std::vector<uint8_t> hugeM = good;
    hugeM[14] = 0xF0, hugeM[15] = 0xFF, hugeM[16] = 0xFF, hugeM[17] = 0x7F;
    const Case cases[] = {
        {"empty", good, 0},
        {"shorter than the fixed fields", good, 19},
        {"input length past the end", hugeN, static_cast<uint32_t>(hugeN.size())},
        {"output length past the end", hugeM, static_cast<uint32_t>(hugeM.size())},
        {"status cut off", good, static_cast<uint32_t>(good.size() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVarnoltDoc doc;
        EXPECT_EQ(doc.AddRecord(Bytes(c.bytes), c.length), kRecordMore);
        EXPECT_EQ(doc.GetItemCount(), 0u);
        EXPECT_EQ(doc.TotalBytes.load(), 0u);
        // A record of length 0 is passed over without being counted as malformed; the four others
        // count once each. All five return kRecordMore, so one bad record does not end the
        // capture.
        EXPECT_EQ(doc.MalformedRecords.load(), c.length == 0 ? 0u : 1u);
    }
    CVarnoltDoc doc;
    EXPECT_EQ(doc.AddRecord(nullptr, 20), kRecordMore);
    // Extra bytes behind a complete record do not hurt it.
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0xEE);
    EXPECT_EQ(doc.AddRecord(Bytes(trailing), static_cast<uint32_t>(trailing.size())), kRecordMore);
    ASSERT_EQ(doc.GetItemCount(), 1u);
    EXPECT_EQ(doc.GetItem(0)->DataOutLen, 1u);
    EXPECT_EQ(doc.GetItem(0)->DataOut[0], 0xCC);
}

TEST(Trace, RemoveItemKeepsOrderAndNumbers)
{
    CVarnoltDoc doc;
    for (int i = 0; i < 3; ++i)
        Feed(doc, 0x00310014, {static_cast<uint8_t>(i)}, {});
    CTraceItem* second = doc.GetItem(1);
    doc.RemoveItem(second);
    ASSERT_EQ(doc.GetItemCount(), 2u);
    EXPECT_EQ(doc.GetItem(0)->ItemId, 0u);
    // Position and number part here: the item at position 1 still carries number 2, because the
    // remaining items are not renumbered.
    EXPECT_EQ(doc.GetItem(1)->ItemId, 2u);
    CTraceItem stranger;
    doc.RemoveItem(&stranger);
    doc.RemoveItem(nullptr);
    EXPECT_EQ(doc.GetItemCount(), 2u);
}

TEST(Trace, RemoveItemsInOnePassKeepsTheOthersInOrder)
{
    CVarnoltDoc doc;
    for (int i = 0; i < 5; ++i)
        Feed(doc, 0x00310014, {static_cast<uint8_t>(i)}, {});
    CTraceItem stranger;
    // The list is out of order and holds a duplicate, a null and an item the document does not
    // own. The GetItem calls all run before the removal, so 3 and 1 are positions in the full
    // trace, and items 0, 2 and 4 remain.
    doc.RemoveItems({doc.GetItem(3), &stranger, doc.GetItem(1), nullptr, doc.GetItem(3)});
    ASSERT_EQ(doc.GetItemCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doc.GetItem(i)->ItemId, 2 * i) << i;
        EXPECT_EQ(doc.GetItem(i)->DataIn[0], 2 * i) << i;
    }
    doc.RemoveItems({});
    EXPECT_EQ(doc.GetItemCount(), 3u);
}

TEST(Trace, AppendItemKeepsNumberAndShowsRow)
{
    CVarnoltDoc doc;
    RecCmdList list;
    doc.AddView(&list);
    auto a = std::make_unique<CTraceItem>();
    a->ItemId = 7;
    auto b = std::make_unique<CTraceItem>();
    // An item without a number takes its position, here 1, and not the number after its
    // predecessor's 7. The null item appended last makes no row.
    b->ItemId = kUnnumberedItem;
    doc.AppendItem(std::move(a));
    doc.AppendItem(std::move(b));
    doc.AppendItem(nullptr);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(doc.GetItem(0)->ItemId, 7u);
    EXPECT_EQ(doc.GetItem(1)->ItemId, 1u);  // numbered by the list
}

TEST(Trace, ClearTraceEmptiesEverythingButCanUndo)
{
    CallLog calls;
    CVarnoltDoc doc;
    RecCmdList list(&calls);
    RecLog log(&calls);
    // All views write to one shared call log, which is what makes the order across views visible.
    // They are added in a jumbled order, so the expected order cannot come from the order of
    // adding.
    RecDetail d4(4, &calls), d5(5, &calls), d6(6, &calls);
    for (IView* v : std::initializer_list<IView*>{&d6, &log, &d4, &list, &d5})
        doc.AddView(v);
    Feed(doc, 0x00310014, {1, 2}, {3});
    doc.AddMessage("one");
    doc.CanSave = doc.CanPrint = doc.CanUndo = 1;
    // Feeding the item and the message has already logged calls; they are dropped so that the
    // comparison sees those of ClearTrace only.
    calls.calls.clear();
    doc.ClearTrace();
    EXPECT_EQ(doc.GetItemCount(), 0u);
    EXPECT_EQ(doc.GetLineCount(), 0u);
    EXPECT_EQ(doc.GetLine(0), nullptr);
    EXPECT_EQ(doc.CanSave, 0u);
    EXPECT_EQ(doc.CanPrint, 0u);
    EXPECT_EQ(doc.CanUndo, 1u);
    EXPECT_EQ(doc.TotalBytes.load(), 0u);
    EXPECT_EQ(calls.calls,
              (std::vector<std::string>{"ClearItems", "ClearText4", "ClearText5", "ClearText6", "ClearLines"}));
    EXPECT_TRUE(list.rows.empty());
}

TEST(Messages, KeptOnlyWithALogView)
{
    CVarnoltDoc doc;
    doc.AddMessage("lost");
    EXPECT_EQ(doc.GetLineCount(), 0u);
    RecLog log;
    doc.AddView(&log);
    doc.AddMessage("Stop monitor");
    ASSERT_EQ(doc.GetLineCount(), 1u);
    EXPECT_EQ(doc.GetLine(0)->Text, "Stop monitor");
    EXPECT_EQ(log.texts, std::vector<std::string>{"Stop monitor"});
    // Taking the log view away stops new lines but keeps the stored one, so the count stays at 1.
    doc.RemoveView(&log);
    doc.AddMessage("lost again");
    EXPECT_EQ(doc.GetLineCount(), 1u);
}

TEST(Views, LookupByKindAndViewId)
{
    CVarnoltDoc doc;
    RecTree tree;
    RecCmdList list;
    RecLog log;
    RecTabs tabs;
    RecDetail d5(5), d4(4), d6(6);
    for (IView* v : std::initializer_list<IView*>{&d5, &tabs, &list, &d6, &tree, &log, &d4})
        doc.AddView(v);
    // The index selects by kind, 0 to 3 for tree, list, log and tabs, and 4 to 6 select a detail
    // view by its own id. Views were added in another order, and an index outside the range gives
    // null.
    EXPECT_EQ(doc.GetView(0), static_cast<IView*>(&tree));
    EXPECT_EQ(doc.GetView(1), static_cast<IView*>(&list));
    EXPECT_EQ(doc.GetView(2), static_cast<IView*>(&log));
    EXPECT_EQ(doc.GetView(3), static_cast<IView*>(&tabs));
    EXPECT_EQ(doc.GetView(4), static_cast<IView*>(&d4));
    EXPECT_EQ(doc.GetView(5), static_cast<IView*>(&d5));
    EXPECT_EQ(doc.GetView(6), static_cast<IView*>(&d6));
    EXPECT_EQ(doc.GetView(7), nullptr);
    EXPECT_EQ(doc.GetView(-1), nullptr);

    // The Command tab comes forward only from History.
    tabs.active = 0;
    doc.ShowCommandTab();
    EXPECT_EQ(tabs.active, 1);
    tabs.active = 2;
    doc.ShowCommandTab();
    EXPECT_EQ(tabs.active, 2);
    doc.RemoveView(&tabs);
    doc.ShowCommandTab();  // no tab window: nothing happens
}

TEST(Document, TitleFlagsAndFirstState)
{
    CVarnoltDoc doc;
    // The title and the modified flag are fixed: both setters can be called, and neither has an
    // effect.
    doc.SetTitle("something else");
    EXPECT_EQ(doc.GetTitle(), "RadorarIriz");
    doc.SetModifiedFlag(true);
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(doc.CanSave + doc.CanPrint + doc.CanUndo, 0u);
    EXPECT_TRUE(doc.CommandLock().IsSet());
    EXPECT_TRUE(doc.MonitorIdle().IsSet());
    ASSERT_NE(doc.GetReaders(), nullptr);
    EXPECT_EQ(doc.GetReaders(), doc.GetSystemReaders());
    EXPECT_EQ(doc.GetReaders()->IsLive(), 1);
    EXPECT_EQ(doc.GetReaders()->GetCount(), 0u);
}

TEST(Readers, GetReaderLooksUpById)
{
    CVarnoltDoc doc;
    for (int32_t id : {5, 2, 2}) {
        auto r = std::make_unique<ReaderInfo>();
        r->Id = id;
        // The suffix is the list's size before the append, which tells the two readers with Id 2
        // apart: P2#1 and P2#2.
        r->Product = "P" + std::to_string(id) + "#" + std::to_string(doc.GetFileReaders()->GetCount());
        doc.GetFileReaders()->Append(std::move(r));
    }
    doc.MakeFileReadersActive();
    ASSERT_NE(doc.GetReader(2), nullptr);
    EXPECT_EQ(*doc.GetReader(2)->Product, "P2#1");  // the first with that Id
    EXPECT_EQ(*doc.GetReader(5)->Product, "P5#0");
    EXPECT_EQ(doc.GetReader(0), nullptr);
    EXPECT_EQ(doc.GetReader(1), nullptr);
    EXPECT_EQ(doc.GetReaders()->IsLive(), 0);
    // The list read from a file is not live and refuses both adding and removing.
    EXPECT_EQ(doc.GetReaders()->Add(doc.GetReader(2)), kReaderNotOffered);
    EXPECT_EQ(doc.GetReaders()->Remove(2), kReaderNotOffered);
    doc.MakeSystemReadersActive();
    EXPECT_EQ(doc.GetReader(2), nullptr);
}

// The monitor thread's intake has the command list insert each row on the
// user-interface thread and waits for it; the user-interface thread, waiting
// for the monitor thread, goes on running those insertions.
TEST(Threads, RowsAreInsertedOnTheUiThreadWhileItWaits)
{
    CVarnoltDoc doc;
    RecCmdList list;
    doc.AddView(&list);
    // The idle event starts out set, so without this reset the wait below could return before the
    // monitor thread has done anything.
    doc.MonitorIdle().Reset();
    std::thread monitor([&] {
        for (int i = 0; i < 200; ++i)
            Feed(doc, 0x00310014, {static_cast<uint8_t>(i)}, {});
        EXPECT_EQ(Feed(doc, MARKER_END_OF_CAPTURE, {}, {}), kRecordEndOfCapture);
        doc.MonitorIdle().Set();
    });
    doc.Dispatcher().WaitRunningTasks(doc.MonitorIdle());
    monitor.join();
    ASSERT_EQ(list.rows.size(), 200u);
    for (size_t i = 0; i < list.rows.size(); ++i)
        EXPECT_EQ(list.rows[i]->ItemId, i);
    for (auto id : list.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Events, AutoResetLetsOneThroughManualStaysSet)
{
    CAutoResetEvent lock;
    EXPECT_TRUE(lock.WaitFor(0));
    // An automatic event starts set and a successful wait takes the signal, so the second wait
    // runs out of time until Set is called again.
    EXPECT_FALSE(lock.WaitFor(10));
    EXPECT_FALSE(lock.TryWait());
    lock.Set();
    lock.Wait();
    EXPECT_FALSE(lock.IsSet());

    CManualResetEvent idle(false);
    EXPECT_FALSE(idle.WaitFor(5));
    std::thread t([&] { idle.Set(); });
    idle.Wait();
    t.join();
    // Unlike the automatic event, this one stays set after a wait has succeeded, until Reset.
    EXPECT_TRUE(idle.WaitFor(0));
    EXPECT_TRUE(idle.IsSet());
    idle.Reset();
    EXPECT_FALSE(idle.TryWait());
}

TEST(Threads, WaitRunningTasksForTimesOut)
{
    CInlineDispatcher ui;
    CManualResetEvent never(false);
    EXPECT_FALSE(ui.WaitRunningTasksFor(never, 20));
    CAutoResetEvent free;
    EXPECT_TRUE(ui.WaitRunningTasksFor(free, 20));
    EXPECT_FALSE(free.IsSet());  // taken
}
