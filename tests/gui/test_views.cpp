// The tab strip, the command list, the detail views, the message log and the
// reader tree, through the real widgets.
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>

#include <memory>
#include <vector>

#include "filter/Filter.h"
#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "readers/gui/DeviceView.h"
#include "ui/Icons.h"
#include "shell/TabWnd.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/ErrorListView.h"
#include "views/ViewHost.h"

namespace {

// A document stand-in: readers by Id, views by kind, and the tab switch.
class TestHost : public IViewHost {
public:
    // GetReader hands out pointers into this vector, so adding a reader may invalidate a pointer
    // obtained earlier. Changing a field in place, as the auto-fit test does with Product, keeps
    // it valid.
    std::vector<ReaderInfo> readers;
    // Holds plain pointers and frees nothing. GetView returns the first entry that matches, so a
    // test can make a view unavailable simply by omitting it here.
    std::vector<IView*> views;
    // Counts every request, including one that leaves the tab as it is, so a test can tell "asked,
    // but already there" from "never asked".
    int commandTabCalls = 0;
    CTabWnd* tabs = nullptr;

    // Compares the ids as unsigned 32-bit values, so a negative Id is found under its two's
    // complement value. An unknown id gives null.
    const ReaderInfo* GetReader(uint32_t id) override
    {
        for (const auto& r : readers)
            if (static_cast<uint32_t>(r.Id) == id)
                return &r;
        return nullptr;
    }
    IView* GetView(int kind) override
    {
        for (IView* v : views)
            if (v->MatchesKind(kind))
                return v;
        return nullptr;
    }
    // Leaves only tab 0 for tab 1. When any other tab is active the request is counted and the
    // user's choice of tab stands.
    void ShowCommandTab() override
    {
        ++commandTabCalls;
        if (tabs != nullptr && tabs->GetActiveTab() == 0)
            tabs->SelectTab(1);
    }
};

// Reader source backed by a plain vector that a test fills directly. Adding and removing through
// the interface is refused with kReaderNotOffered, so the list changes only by the test's own
// hand.
class TestReaders : public IReader {
public:
    std::vector<ReaderInfo> list;
    void Refresh() override {}
    unsigned GetCount() const override { return static_cast<unsigned>(list.size()); }
    // The interface wants a mutable pointer from a const method, hence the cast. An index past the
    // end gives null, and since the index is unsigned, a -1 passed in also counts as past the end.
    ReaderInfo* GetAt(unsigned i) const override
    {
        return i < list.size() ? const_cast<ReaderInfo*>(&list[i]) : nullptr;
    }
    bool AnyMonitored() const override { return false; }
    bool AnyRemoved() const override { return false; }
    int Remove(int32_t) override { return kReaderNotOffered; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 1; }
};

// Builds an item that belongs to the caller; the lists under test receive just its raw pointer.
// The byte vectors end with this call, yet the tests read the bytes back from the item later.
std::unique_ptr<CTraceItem> MakeItem(uint32_t id, uint32_t cmd, std::vector<uint8_t> in, std::vector<uint8_t> out,
                                     uint32_t status = 0)
{
    auto it = std::make_unique<CTraceItem>();
    it->ItemId = id;
    it->CmdId = cmd;
    it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    it->Status = status;
    it->TimeInsert.wHour = 10;
    return it;
}

// Sends the press and release straight to the given widget in its own coordinates, without looking
// for a child at that point. The handler has run by the time this returns, so results can be
// checked at once.
void ClickAt(QWidget* w, int x, int y)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
}

}  // namespace

// QtTest runs each private slot below as one test, in the order of declaration. The class has no
// data members: every test builds its own widgets and items, so a test can be added, moved or run
// alone.
class ViewsTest : public QObject {
    Q_OBJECT
private slots:
    void tabStripGeometryAndClicks();
    void tabLayoutCoversAreaBelowStrip();
    void listOrderingAndNumbering();
    void listAutoFit();
    void listAutoFitOfManyRowsAtOnce();
    void listBatchOfRows();
    void listDurationColumn();
    void listSelectionShowsDetails();
    void listSelectionQueries();
    void detailViewTexts();
    void detailViewReadOnlyCopy();
    void logView();
    void readerTree();
    void toolbarButtonFace();
};

void ViewsTest::tabStripGeometryAndClicks()
{
    CTabWnd tabs;
    tabs.resize(600, 200);
    const char* labels[] = {"History", "Command", "Send", "Receive"};
    for (const char* l : labels)
        QVERIFY(tabs.AddTab(QString::fromLatin1(l), new QWidget) != nullptr);
    // A tab without a view is refused and takes up no position, which keeps the indices of the
    // labels array equal to the tab indices used below.
    QCOMPARE(tabs.AddTab(QStringLiteral("none"), nullptr), nullptr);
    QCOMPARE(tabs.TabCount(), 4);
    tabs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tabs));

    // Each tab is its label's width plus 20, laid out from x = 0.
    const QFontMetrics fm(tabs.TabFont());
    int x = 0;
    // The running sum makes the right edge of one tab the left edge of the next. TabRight(1) and
    // TabLeft(2) are thus the same x, which the click table below relies on.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(tabs.TabLeft(i), x);
        x += fm.horizontalAdvance(QString::fromLatin1(labels[i])) + 20;
        QCOMPARE(tabs.TabRight(i), x);
    }
    // Only the first tab's view shows at first.
    QVERIFY(tabs.TabView(0)->isVisible());
    for (int i = 1; i < 4; ++i) {
        QVERIFY(!tabs.TabView(i)->isVisible());
        QVERIFY(!tabs.TabView(i)->isEnabled());
    }

    struct Click {
        const char* what;
        int x;
        int y;
        int expectActive;
        bool expectRepaint;
    };
    // This x belongs to both Command and Send. The lower tab wins, which is also why the table
    // aims one pixel or more inside a tab when it wants the tab itself.
    const int r1 = tabs.TabRight(1);
    // The rows depend on their order, as each one starts with the tab that the row before left
    // active. Active tabs run 2, 2, 2, 1, 0, 3, 3, and a repaint is expected exactly where that
    // number changes. Inserting or moving a row means working out the expectations of the
    // following rows again.
    const Click clicks[] = {
        {"inside Send", tabs.TabLeft(2) + 5, 10, 2, true},
        {"right of the last tab", tabs.TabRight(3) + 30, 10, 2, false},
        {"active tab again", tabs.TabLeft(2) + 2, 20, 2, false},
        {"shared edge of Command and Send selects Command", r1, 5, 1, true},
        {"left edge of History", 0, 27, 0, true},
        {"y plays no part", tabs.TabLeft(3) + 1, 0, 3, true},
        {"right edge of Receive", tabs.TabRight(3), 12, 3, false},
    };
    for (const Click& c : clicks) {
        // The counter is compared with its value just before the click, so invalidations from
        // showing the window or from earlier rows do not matter.
        const int before = tabs.StripInvalidations();
        ClickAt(&tabs, c.x, c.y);
        // QVERIFY2 prints the row's name on failure; a plain QVERIFY would not say which click of
        // the loop went wrong.
        QVERIFY2(tabs.GetActiveTab() == c.expectActive, c.what);
        QVERIFY2((tabs.StripInvalidations() != before) == c.expectRepaint, c.what);
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(tabs.TabView(i)->isVisible() == (i == c.expectActive), c.what);
            QVERIFY2(tabs.TabView(i)->isEnabled() == (i == c.expectActive), c.what);
        }
    }
    // A position that is not a tab is ignored.
    tabs.SelectTab(9);
    tabs.SelectTab(-1);
    QCOMPARE(tabs.GetActiveTab(), 3);

    // The strip is painted: the background colour right of the tabs, a white
    // box under the active tab.
    const QImage img = tabs.grab().toImage();
    QCOMPARE(img.pixelColor(tabs.TabRight(3) + 40, 10), QColor(246, 245, 244));
    QCOMPARE(img.pixelColor((tabs.TabLeft(3) + tabs.TabRight(3)) / 2, 4), QColor(Qt::white));
}

void ViewsTest::tabLayoutCoversAreaBelowStrip()
{
    CTabWnd tabs;
    tabs.AddTab(QStringLiteral("History"), new QWidget);
    tabs.AddTab(QStringLiteral("A label of thirty-one characters"), new QWidget);
    // The label handed in has 32 characters; the tab keeps 30 of them.
    QCOMPARE(tabs.TabLabel(1).size(), 30);
    tabs.resize(500, 300);
    tabs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tabs));
    // The second size differs in both directions, so a layout done only once, when the window is
    // first shown, would fail the check below.
    tabs.resize(640, 250);
    QCoreApplication::processEvents();
    // Both views are checked, the hidden one too: it must already have the right size when its tab
    // is selected. The strip takes 28 pixels, which leaves 250 - 28 = 222 for the view.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(tabs.TabView(i)->geometry(), QRect(0, 28, 640, 250 - 28));
}

void ViewsTest::listOrderingAndNumbering()
{
    TestHost host;
    CCmdListView list(&host);
    std::vector<std::unique_ptr<CTraceItem>> items;
    // The vector owns the item and the list gets the raw pointer. When the vector grows it moves
    // the owning pointers, not the items, so a0, a1 and the others stay valid.
    auto add = [&](uint32_t id) {
        items.push_back(MakeItem(id, 0x00310014, {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 4, 0}, {0x90, 0}));
        list.AddItem(items.back().get());
        return items.back().get();
    };
    CTraceItem* a0 = add(0);
    CTraceItem* a1 = add(1);
    CTraceItem* a2 = add(2);
    CTraceItem* b1 = add(1);  // equal numbers: the later one goes after the earlier
    // A null item adds no row, so the count below stays at four.
    list.AddItem(nullptr);
    QCOMPARE(list.RowCount(), 4);
    const CTraceItem* expect[] = {a0, a1, b1, a2};
    for (int r = 0; r < 4; ++r)
        QCOMPARE(list.RowItem(r), expect[r]);

    // Unsigned comparison: 0x80000000 sorts after 2.
    CTraceItem* big = add(0x80000000u);
    QCOMPARE(list.RowItem(4), big);
    // An unnumbered item goes to the end and takes the number of rows before it.
    CTraceItem* un = add(kUnnumberedItem);
    QCOMPARE(un->ItemId, 5u);
    QCOMPARE(list.RowItem(5), un);
    QCOMPARE(list.CellText(5, 0), QStringLiteral("00000005"));
    // So it does while a filter hides rows: its place among all rows counts,
    // not among the rows shown.
    {
        auto filter = std::make_shared<CFilter>();
        // Of the six rows only the one numbered 5 passes. Counting shown rows would give the next
        // unnumbered item 1; counting all rows gives it 6.
        QVERIFY(filter->Parse("item == 5"));
        list.SetFilter(filter);
        QCOMPARE(list.RowCount(), 1);
        CTraceItem* hidden = add(kUnnumberedItem);
        QCOMPARE(hidden->ItemId, 6u);
        // Setting a null filter shows all rows again, and the item added while hidden appears at
        // the end, in row 6.
        list.SetFilter(nullptr);
        QCOMPARE(list.RowCount(), 7);
        QCOMPARE(list.RowItem(6), hidden);
        // Rows just added are settled in the view before they are selected through the model's
        // indices. The extra item is then removed, so that the deletion below starts from six rows
        // again.
        list.FlushRows();
        list.selectionModel()->clearSelection();
        list.selectionModel()->select(list.model()->index(6, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list.DeleteSelectedRows();
    }

    // Delete rows 1, 3 and 5 exactly; then clear.
    list.FlushRows();
    list.selectionModel()->clearSelection();
    // The rows are a0, a1, b1, a2, big, un. Taking out 1, 3 and 5 leaves a0, b1 and big. If the
    // indices were applied one after the other without allowing for the shift, row 3 would by then
    // be big and the wrong row would go.
    for (int r : {1, 3, 5})
        list.selectionModel()->select(list.model()->index(r, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list.DeleteSelectedRows();
    QCOMPARE(list.RowCount(), 3);
    QCOMPARE(list.RowItem(0), a0);
    QCOMPARE(list.RowItem(1), b1);
    QCOMPARE(list.RowItem(2), big);
    list.ClearItems();
    QCOMPARE(list.RowCount(), 0);
    QCOMPARE(list.GetSelectedItem(0), nullptr);
}

// The 21st column "Duration" exists exactly while some row has timing; the
// 20 columns before it never change.
void ViewsTest::listDurationColumn()
{
    TestHost host;
    CCmdListView list(&host);
    // Reads the titles afresh from the model at each call, since the number of columns changes
    // during the test.
    auto titles = [&list] {
        QStringList t;
        for (int c = 0; c < list.model()->columnCount(); ++c)
            t << list.model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        return t;
    };
    const QStringList plain = titles();
    QCOMPARE(plain.size(), 20);
    QCOMPARE(plain.last(), QStringLiteral("Data ret"));

    std::vector<std::unique_ptr<CTraceItem>> items;
    for (uint32_t i = 0; i < 3; ++i)
        items.push_back(MakeItem(i, 0x00310014, {0, 0xA4, 4, 0}, {0x90, 0}));
    list.AddItem(items[0].get());
    QCOMPARE(list.RowCount(), 1);
    QCOMPARE(list.model()->columnCount(), 20);
    // The second argument counts units of 100 ns, 10000 to the millisecond: 8123456 is 812.3456
    // ms. The cell shows 812.345, so the fourth decimal is cut off, not rounded up to 812.346.
    items[1]->SetTiming(134420724000000000ull, 8123456);
    list.AddItem(items[1].get());
    QCOMPARE(list.RowCount(), 2);
    QCOMPARE(list.model()->columnCount(), 21);
    QCOMPARE(titles().mid(0, 20), plain);
    QCOMPARE(titles().last(), QStringLiteral("Duration"));
    QCOMPARE(list.CellText(1, 20), QStringLiteral("812.345 ms"));
    QCOMPARE(list.CellText(0, 20), QString());
    // The new column is wide enough for its text as soon as it appears; no FlushRows call comes
    // before this check.
    QVERIFY(list.horizontalHeader()->sectionSize(20) >= list.fontMetrics().horizontalAdvance("812.345 ms"));

    // Removing the timed row removes the column; so does clearing.
    list.selectionModel()->select(list.model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list.DeleteSelectedRows();
    QCOMPARE(list.model()->columnCount(), 20);
    // The same item can go in again because deleting its row only took it out of the list; the
    // item itself still belongs to the vector.
    list.AddItem(items[1].get());
    QCOMPARE(list.RowCount(), 2);
    QCOMPARE(list.model()->columnCount(), 21);
    list.ClearItems();
    QCOMPARE(list.model()->columnCount(), 20);

    // Timing that arrives after the rows (a file's timing section).
    list.AddItem(items[0].get());
    list.AddItem(items[2].get());
    QCOMPARE(list.RowCount(), 2);
    QCOMPARE(list.model()->columnCount(), 20);
    // The item is already in the list and its timing changes behind the list's back. TimingChanged
    // makes the list look again, and the column appears. 20000000 units are 2000.000 ms, shown
    // without conversion to seconds.
    items[2]->SetTiming(1, 20000000);
    list.TimingChanged();
    QCOMPARE(list.model()->columnCount(), 21);
    QCOMPARE(list.CellText(1, 20), QStringLiteral("2000.000 ms"));
}

void ViewsTest::listAutoFit()
{
    TestHost host;
    host.readers.push_back(ReaderInfo{std::string("R"), std::string("A reader with a rather long name indeed"),
                                      std::nullopt, std::nullopt, std::nullopt, 0, 0, 0});
    CCmdListView list(&host);
    list.show();
    const int dataCol = 16;  // "Data": never fitted to its contents
    const int readerCol = 2;
    QVERIFY(!kColumns[dataCol].AutoFit);
    QVERIFY(kColumns[readerCol].AutoFit);
    // With no rows, each column's longest length starts at the length of its title, so a text has
    // to beat the title before it can count as longer.
    for (int c = 0; c < kColumnCount; ++c)
        QCOMPARE(list.LongestLength(c), static_cast<int>(strlen(kColumns[c].Title)));
    // Widths before any row, kept as the reference: the data column must stay at this value and
    // the reader column must come back to it at the end.
    const int dataWidth = list.horizontalHeader()->sectionSize(dataCol);
    const int readerWidth = list.horizontalHeader()->sectionSize(readerCol);

    // Eight bytes of header, five of command and 40 of data make 53 bytes. That is a long text for
    // the "Data" column, which must still not widen.
    std::vector<uint8_t> apdu = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xD6, 0x00, 0x00, 40};
    for (int i = 0; i < 40; ++i)
        apdu.push_back(static_cast<uint8_t>(i));
    auto item = MakeItem(0, 0x00310014, apdu, {0x90, 0x00});
    list.AddItem(item.get());
    list.FlushRows();  // what the event loop's next turn does
    QCOMPARE(list.horizontalHeader()->sectionSize(dataCol), dataWidth);
    QVERIFY(list.horizontalHeader()->sectionSize(readerCol) > readerWidth);
    // "Data Out" gets texts of as many characters as its title, wider than
    // it: the first one is measured all the same.
    QVERIFY(list.horizontalHeader()->sectionSize(6) >= list.fontMetrics().horizontalAdvance(list.CellText(0, 6)));
    // The length recorded is that of the finished cell text, as BuildCellText makes it from the
    // item and its reader, and not that of the product name alone.
    QCOMPARE(list.LongestLength(readerCol),
             QString::fromStdString(BuildCellText(*item, &host.readers[0], readerCol)).size());
    const int wide = list.horizontalHeader()->sectionSize(readerCol);

    // A shorter text does not re-measure; the user's width stays.
    list.horizontalHeader()->resizeSection(readerCol, 50);
    // The reader is changed in the host, where the list looks it up, so the text for the next row
    // is shorter than the longest one recorded.
    host.readers[0].Product = "Short";
    auto item2 = MakeItem(1, 0x00310014, apdu, {0x90, 0x00});
    list.AddItem(item2.get());
    list.FlushRows();
    QCOMPARE(list.horizontalHeader()->sectionSize(readerCol), 50);

    // A clear (Open, Start) keeps the width the user gave; a longer text does
    // not change it either.
    QVERIFY(list.HasUserWidth(readerCol));
    list.ClearItems();
    QCOMPARE(list.horizontalHeader()->sectionSize(readerCol), 50);
    host.readers[0].Product = "A reader with a rather long name indeed";
    list.AddItem(item.get());
    list.FlushRows();
    QCOMPARE(list.horizontalHeader()->sectionSize(readerCol), 50);

    // After a clear and File New every column is back at its title, the last
    // one included, and the first longer text widens again.
    list.ClearItems();
    // Only this call drops the width of 50; the clear alone kept it, as checked above. It also
    // puts the recorded lengths back to the titles, without which the next text would not count as
    // longer and the column would stay narrow.
    list.ForgetUserWidths();
    QVERIFY(!list.HasUserWidth(readerCol));
    QCOMPARE(list.horizontalHeader()->sectionSize(readerCol), readerWidth);
    for (int c = 0; c < kColumnCount; ++c)
        QCOMPARE(list.LongestLength(c), static_cast<int>(strlen(kColumns[c].Title)));
    list.AddItem(item.get());
    list.FlushRows();
    // Fitting the same text from the same starting point must give the same width as the first
    // time.
    QCOMPARE(list.horizontalHeader()->sectionSize(readerCol), wide);
}

void ViewsTest::listAutoFitOfManyRowsAtOnce()
{
    // A file's worth of rows fitted at once gives the same longest lengths
    // as the rows one by one.
    TestHost host;
    host.readers.push_back(
        ReaderInfo{std::nullopt, std::string("Reader"), std::nullopt, std::nullopt, std::nullopt, 0, 0, 0});
    CCmdListView one(&host);
    CCmdListView many(&host);
    std::vector<std::unique_ptr<CTraceItem>> items;
    // The input grows from 13 to 52 bytes and starts over every 40 rows. Rows 4321 and 5000 differ
    // alone, in command and in status, so a fit that looked at only a sample of the rows could
    // miss their longer texts.
    for (uint32_t i = 0; i < 6000; ++i) {
        std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(i % 40)};
        in.resize(13 + i % 40, 0x3F);
        items.push_back(
            MakeItem(i, i == 4321 ? 0x00310000 : 0x00310014, in, {0x90, 0x00}, i == 5000 ? 0xC0000022u : 0));
    }
    // This list is flushed after each row, so every row is fitted by itself. The items are shared
    // by both lists, which works because neither owns them.
    for (auto& it : items) {
        one.AddItem(it.get());
        one.FlushRows();
    }
    // No flush and no turn of the event loop comes between these additions and the checks, so the
    // answers have to cover rows that are still waiting.
    for (auto& it : items)
        many.AddItem(it.get());
    QCOMPARE(many.RowCount(), 6000);
    for (int c = 0; c < kColumnCount; ++c)
        QCOMPARE(many.LongestLength(c), one.LongestLength(c));
}

void ViewsTest::listBatchOfRows()
{
    // A recording's batch gives the rows that one AddItem each gives, in the
    // same order and with the same numbers, with or without a filter; rows
    // that go to the end come to the view as one insertion.
    struct Case {
        const char* name;
        // Rows of the first vector go in one by one before the filter is set; those of the second
        // are the batch under test.
        std::vector<uint32_t> before, batch;
        const char* filter;
        int insertions;  // rowsInserted signals the batch gives
    };
    // The count is of unbroken runs among the rows shown. In "one between" the 6 goes to the end,
    // 2 goes between 0 and 5, then 7 and 8 go to the end together: three insertions. With "item >
    // 3" the hidden 2 and 3 do not split the run 4, 5, 6, and a batch that is hidden entirely
    // gives no signal.
    const Case cases[] = {
        {"to the end", {0, 1}, {2, 3, 4, 5}, "", 1},
        {"unnumbered", {0, 1}, {kUnnumberedItem, kUnnumberedItem, kUnnumberedItem}, "", 1},
        {"one between", {0, 5}, {6, 2, 7, 8}, "", 3},
        {"filtered", {0, 1}, {2, 3, 4, 5, 6}, "item > 3", 1},
        {"filtered, none kept", {0, 1}, {2, 3}, "item > 10", 0},
    };
    for (const Case& c : cases) {
        TestHost host;
        CCmdListView one(&host), batch(&host);
        std::vector<std::unique_ptr<CTraceItem>> oneItems, batchItems;
        // Each list gets items of its own. An unnumbered item has its number written into it when
        // added, so sharing would hand the second list an item that is already numbered.
        auto make = [](uint32_t id) {
            return MakeItem(id, 0x00310014, {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 4, 0}, {0x90, 0});
        };
        std::shared_ptr<CFilter> filter;
        if (*c.filter != '\0') {
            filter = std::make_shared<CFilter>();
            QVERIFY(filter->Parse(c.filter));
        }
        for (uint32_t id : c.before) {
            oneItems.push_back(make(id));
            one.AddItem(oneItems.back().get());
            batchItems.push_back(make(id));
            batch.AddItem(batchItems.back().get());
        }
        one.SetFilter(filter);
        batch.SetFilter(filter);
        std::vector<CTraceItem*> handed;
        for (uint32_t id : c.batch) {
            oneItems.push_back(make(id));
            one.AddItem(oneItems.back().get());
            batchItems.push_back(make(id));
            handed.push_back(batchItems.back().get());
        }
        // The spy is set up after the first rows and the filter, so it counts the batch's signals
        // alone.
        QSignalSpy inserted(batch.model(), &QAbstractItemModel::rowsInserted);
        batch.AddItems(handed.data(), handed.size());
        QVERIFY2(inserted.count() == c.insertions, c.name);
        // TotalRows includes rows the filter hides. For "item > 10" both lists show no rows, and
        // only this count proves that the batch arrived.
        QVERIFY2(batch.Model()->TotalRows() == one.Model()->TotalRows(), c.name);
        QCOMPARE(batch.RowCount(), one.RowCount());
        // Without the filter the hidden rows can be compared as well, both their places and the
        // numbers they were given.
        one.SetFilter(nullptr);
        batch.SetFilter(nullptr);
        for (int r = 0; r < one.RowCount(); ++r)
            QVERIFY2(batch.RowItem(r)->ItemId == one.RowItem(r)->ItemId, c.name);
    }
}

void ViewsTest::listSelectionShowsDetails()
{
    TestHost host;
    CTabWnd tabs;
    auto* log = new CErrorListView;
    auto* v4 = new CCmdEditView;
    auto* v5 = new CCmdEditView;
    auto* v6 = new CCmdEditView;
    tabs.AddTab(QStringLiteral("History"), log);
    tabs.AddTab(QStringLiteral("Command"), v4);
    // The three detail views are of one class and differ by this id alone; the list needs it to
    // find the right one for each text.
    v4->SetViewId(4);
    tabs.AddTab(QStringLiteral("Send"), v5);
    v5->SetViewId(5);
    tabs.AddTab(QStringLiteral("Receive"), v6);
    v6->SetViewId(6);
    host.tabs = &tabs;
    host.views = {&tabs, log, v4, v5, v6};
    CCmdListView list(&host);
    // The list can only join the host's views once it exists, and it needs the host to be
    // constructed.
    host.views.push_back(&list);

    std::vector<std::unique_ptr<CTraceItem>> items;
    // Even ids 0 to 14 leave gaps for an odd one. The last input byte is the index, so a text in
    // the Send view shows which item it came from; item 3 has no output.
    for (uint32_t i = 0; i < 8; ++i) {
        items.push_back(MakeItem(i * 2, 0x00310014, {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xB0, 0, 0, static_cast<uint8_t>(i)},
                                 i == 3 ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x6A, 0x82}));
        list.AddItem(items.back().get());
    }
    // A pasted item with a low number goes between older rows.
    items.push_back(MakeItem(5, 0x00310004, {}, {1, 2, 3}));
    list.AddItem(items.back().get());
    QCOMPARE(list.RowItem(3), items.back().get());

    QCOMPARE(tabs.GetActiveTab(), 0);
    list.FlushRows();
    list.selectRow(3);
    QCOMPARE(tabs.GetActiveTab(), 1);  // History -> Command
    // The detail text separates its lines with CR LF, while toPlainText gives a bare LF, so one
    // side is converted before comparing.
    QCOMPARE(v4->toPlainText(), QString::fromStdString(CommandDetailText(*items.back())).replace("\r\n", "\n"));
    QCOMPARE(v5->toPlainText(), QString());
    QCOMPARE(v6->toPlainText(), QStringLiteral("01 02 03 "));

    // With Send showing, a selection change keeps Send.
    tabs.SelectTab(2);
    list.selectRow(4);  // item 3 (id 6) has no output: Receive is emptied
    QCOMPARE(tabs.GetActiveTab(), 2);
    QCOMPARE(v6->toPlainText(), QString());
    QCOMPARE(v5->toPlainText(), QStringLiteral("02 00 00 00 08 00 00 00 00 B0 00 00 03 "));

    // An empty selection keeps the details; History still gives way to Command.
    tabs.SelectTab(0);
    // The count is taken after the switch to History, so the increase can only come from clearing
    // the selection.
    const int calls = host.commandTabCalls;
    list.clearSelection();
    QVERIFY(host.commandTabCalls > calls);
    QCOMPARE(tabs.GetActiveTab(), 1);
    QCOMPARE(v5->toPlainText(), QStringLiteral("02 00 00 00 08 00 00 00 00 B0 00 00 03 "));

    // Without all three detail views nothing is shown, the tab switch happens.
    host.views = {&tabs, log, v4, v5, &list};
    tabs.SelectTab(0);
    list.selectRow(0);
    QCOMPARE(v5->toPlainText(), QStringLiteral("02 00 00 00 08 00 00 00 00 B0 00 00 03 "));
    QCOMPARE(tabs.GetActiveTab(), 1);
}

void ViewsTest::listSelectionQueries()
{
    TestHost host;
    CCmdListView list(&host);
    std::vector<std::unique_ptr<CTraceItem>> items;
    for (uint32_t i = 0; i < 10; ++i) {
        items.push_back(MakeItem(i, 0x00310000, {}, {}));
        list.AddItem(items.back().get());
    }
    list.FlushRows();
    // Select 7 first, then 3: the order of the rows counts, not of the clicks.
    list.selectionModel()->select(list.model()->index(7, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list.selectionModel()->select(list.model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(list.GetSelectedItem(0), items[3].get());
    QCOMPARE(list.GetSelectedItem(1), items[7].get());
    // Two rows are selected, so 2 is one past the last valid position; this and a negative
    // position give null.
    QCOMPARE(list.GetSelectedItem(2), nullptr);
    QCOMPARE(list.GetSelectedItem(-1), nullptr);
    // Rows inserted above shift the selected rows; the answers follow.
    auto low = MakeItem(0, 0x00310000, {}, {});
    list.AddItem(low.get());
    QCOMPARE(list.GetSelectedItem(0), items[3].get());
    QCOMPARE(list.GetSelectedItem(1), items[7].get());

    // Many scattered rows deleted at once.
    std::vector<std::unique_ptr<CTraceItem>> more;
    for (uint32_t i = 10; i < 400; ++i) {
        more.push_back(MakeItem(i, 0x00310000, {}, {}));
        list.AddItem(more.back().get());
    }
    list.clearSelection();
    list.FlushRows();
    // There are 11 + 390 = 401 rows. The even ones from 0 to 400 are 201 separate selections,
    // which leaves 200, the same as 401 / 2 in whole numbers.
    for (int r = 0; r < list.RowCount(); r += 2)
        list.selectionModel()->select(list.model()->index(r, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const int before = list.RowCount();
    list.DeleteSelectedRows();
    QCOMPARE(list.RowCount(), before / 2);
    // Compares neighbours only, which is enough to prove the whole order.
    for (int r = 0; r + 1 < list.RowCount(); ++r)
        QVERIFY(list.RowItem(r)->ItemId <= list.RowItem(r + 1)->ItemId);
    QCOMPARE(list.GetSelectedItem(0), nullptr);
}

void ViewsTest::detailViewTexts()
{
    CCmdEditView v;
    auto t = MakeItem(0, 0x00310014, {2, 0, 0, 0, 8, 0, 0, 0}, {});
    v.ShowBytes(t->DataIn.get(), t->DataInLen);
    QCOMPARE(v.toPlainText(), QStringLiteral("02 00 00 00 08 00 00 00 "));
    // The null pointer decides, whatever the length says: the view is emptied and the 5 is not
    // used to read anything.
    v.ShowBytes(nullptr, 5);
    QCOMPARE(v.toPlainText(), QString());
    // The command code is made of the first four input bytes, low byte first: 02 00 00 00 becomes
    // 00000002.
    v.ShowCommand(t.get());
    QCOMPARE(v.toPlainText(), QStringLiteral("Command: 00310014 \nCommand desc.: Smartcard transmit.\n"
                                             "Command code: 00000002 \nCommand code desc.: BYTES_TRANSMITTED"));
    // Unlike ShowBytes, which empties the view on null, this keeps the text already shown.
    v.ShowCommand(nullptr);  // changes nothing
    QVERIFY(v.toPlainText().startsWith(QStringLiteral("Command: 00310014")));
    // An unknown command keeps its description line with nothing after the colon. With no input
    // bytes there is no code to read, so "No data" and "-" take its place.
    auto none = MakeItem(0, 0x00123456, {}, {});
    v.ShowCommand(none.get());
    QCOMPARE(v.toPlainText(), QStringLiteral("Command: 00123456 \nCommand desc.: \nCommand code: No data \n"
                                             "Command code desc.: -"));
    v.ClearText();
    QCOMPARE(v.toPlainText(), QString());
    QCOMPARE(v.palette().color(QPalette::Base), QColor(Qt::white));
    // pixelSize() gives -1 for a font whose size was set in points, so this also holds the view to
    // a size in pixels.
    QCOMPARE(v.font().pixelSize(), 12);
}

void ViewsTest::detailViewReadOnlyCopy()
{
    CCmdEditView v;
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    const uint8_t bytes[] = {0xDE, 0xAD};
    v.ShowBytes(bytes, 2);
    v.setFocus();
    QTest::keyClicks(&v, "XYZ");
    QTest::keyClick(&v, Qt::Key_Delete);
    QCOMPARE(v.toPlainText(), QStringLiteral("DE AD "));
    // With everything selected, a cut that worked would empty the view. The selection must also
    // outlast the three calls, as EditCopy below depends on it.
    v.selectAll();
    v.EditCut();
    v.EditPaste();
    v.EditUndo();
    QCOMPARE(v.toPlainText(), QStringLiteral("DE AD "));
    // Cleared after the cut, so the text found below can only have been put there by EditCopy.
    QApplication::clipboard()->clear();
    v.EditCopy();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("DE AD "));
}

void ViewsTest::logView()
{
    CErrorListView log;
    log.show();
    QCOMPARE(log.headerItem()->text(0), QStringLiteral("Time"));
    QCOMPARE(log.headerItem()->text(1), QStringLiteral("Message"));
    // The last four values are hour, minute, second and millisecond: 14, 3, 7, 45 become
    // "14:03:07.045", each padded with zeros to its full width.
    CMessageLine a{LocalTime{2026, 12, 5, 18, 14, 3, 7, 45}, "First"};
    CMessageLine b{LocalTime{2026, 12, 5, 18, 14, 3, 7, 45}, "Second, same millisecond"};
    log.AddLine(&a);
    log.AddLine(&b);
    // A null line is ignored, so the count stays at two. Lines with equal times both stay, in the
    // order they were added.
    log.AddLine(nullptr);
    QCOMPARE(log.RowCount(), 2);
    QCOMPARE(log.CellText(0, 0), QStringLiteral("14:03:07.045"));
    QCOMPARE(log.CellText(0, 1), QStringLiteral("First"));
    QCOMPARE(log.CellText(1, 1), QStringLiteral("Second, same millisecond"));
    QVERIFY(!log.topLevelItem(0)->icon(0).isNull());

    const int w = log.header()->sectionSize(1);
    // The 120 characters are longer than any message so far, so the column has to widen when the
    // line is added, with no flush call.
    CMessageLine longer{LocalTime{}, std::string(120, 'x')};
    log.AddLine(&longer);
    QVERIFY(log.header()->sectionSize(1) > w);
    const int wide = log.header()->sectionSize(1);
    log.ClearLines();
    QCOMPARE(log.RowCount(), 0);
    QCOMPARE(log.header()->sectionSize(1), wide);  // widths stay
    log.AddLine(&b);
    QCOMPARE(log.CellText(0, 1), QStringLiteral("Second, same millisecond"));
}

void ViewsTest::readerTree()
{
    CDeviceView tree;
    TestReaders readers;
    // The three readers cover the choice of title: the first has a name, the second only a
    // product, and the third neither, which gives an empty title. The second also has 1 in its
    // last field and gets " - Removed" added.
    readers.list.push_back(ReaderInfo{std::string("Reader A"), std::string("Prod A"), std::string("Maker A"),
                                      std::string("ROOT\\SMARTCARDREADER\\0000"), std::string("vreader"), 0, 0, 0});
    readers.list.push_back(
        ReaderInfo{std::nullopt, std::string("Prod B"), std::nullopt, std::nullopt, std::nullopt, 1, 0, 1});
    readers.list.push_back(ReaderInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, 0, 0});
    tree.FillTree(&readers);
    QCOMPARE(tree.topLevelItemCount(), 3);
    QCOMPARE(tree.topLevelItem(0)->text(0), QStringLiteral("Reader A"));
    QCOMPARE(tree.topLevelItem(1)->text(0), QStringLiteral("Prod B - Removed"));
    QCOMPARE(tree.topLevelItem(2)->text(0), QString());
    const QStringList children = {QStringLiteral("Mfg: Maker A"), QStringLiteral("Product: Prod A"),
                                  QStringLiteral("Service: vreader"),
                                  QStringLiteral("Reg. path: ROOT\\SMARTCARDREADER\\0000")};
    QCOMPARE(tree.topLevelItem(0)->childCount(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(tree.topLevelItem(0)->child(i)->text(0), children[i]);
    // A missing value still gets its child row, with nothing after the label, so the children keep
    // their positions whatever the reader provides.
    QCOMPARE(tree.topLevelItem(1)->child(0)->text(0), QStringLiteral("Mfg: "));
    for (int g = 0; g < 3; ++g)
        QVERIFY(!tree.topLevelItem(g)->isExpanded());
    // The first reader is selected after a fill.
    QCOMPARE(tree.GetSelectedReader(), 0);
    // A child item selects its reader.
    tree.setCurrentItem(tree.topLevelItem(1)->child(2));
    QCOMPARE(tree.GetSelectedReader(), 1);
    // Qt leaves the current item in place here, so the -1 below shows that the answer goes by the
    // selection and not by the current item.
    tree.clearSelection();
    QCOMPARE(tree.GetSelectedReader(), -1);
    // An empty list leaves nothing selected.
    TestReaders empty;
    // Filling again replaces the old tree, so the three earlier readers must be gone.
    tree.FillTree(&empty);
    QCOMPARE(tree.topLevelItemCount(), 0);
    QCOMPARE(tree.GetSelectedReader(), -1);
    // A null reader source is handled like an empty one.
    tree.FillTree(nullptr);
    QCOMPARE(tree.GetSelectedReader(), -1);
}

void ViewsTest::toolbarButtonFace()
{
    // Three pixels of three bytes make 9 bytes, and QImage pads each row to a multiple of four,
    // here 12. Code that walks the pixels has to go row by row and not treat the image as one
    // unbroken run.
    QImage img(3, 1, QImage::Format_RGB888);
    img.setPixelColor(0, 0, QColor(192, 192, 192));
    // One step off in blue alone: only an exact match is replaced, so neighbouring shades in a
    // picture survive.
    img.setPixelColor(1, 0, QColor(192, 192, 193));
    img.setPixelColor(2, 0, QColor(0, 0, 0));
    Icons::ReplaceButtonFace(img, QColor(10, 20, 30));
    QCOMPARE(img.pixelColor(0, 0), QColor(10, 20, 30));
    QCOMPARE(img.pixelColor(1, 0), QColor(192, 192, 193));
    QCOMPARE(img.pixelColor(2, 0), QColor(0, 0, 0));
    // The strip comes with its original grey background; replacing that colour is a separate step
    // for the caller, through ReplaceButtonFace.
    const QImage strip = Icons::ToolbarStrip(Icons::Strip::Normal);
    QCOMPARE(strip.size(), QSize(240, 24));
    QCOMPARE(strip.pixelColor(0, 0), QColor(192, 192, 192));
}

// Supplies main() with the application object the widgets need. The class with Q_OBJECT is defined
// in this source file and not in a header, so the generated moc code has to be included after it.
QTEST_MAIN(ViewsTest)
#include "test_views.moc"
