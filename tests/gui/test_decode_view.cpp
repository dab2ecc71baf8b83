// The "Decode" tab: fifth after the four others, following the
// command list's selection, with its tree and its hex dump; and a
// screenshot of the window showing it.
#include <QtTest>

#include <QAction>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "engine/VarnoltDoc.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"

#include "../decode/DecodeFixture.h"

using namespace decode_test;

namespace {

// Searches depth first and tests the node itself before its children, so among equal labels the
// topmost in the tree wins. The label must match column 0 exactly; the result is null when nothing
// in the subtree does.
QTreeWidgetItem* Find(QTreeWidgetItem* at, const QString& label)
{
    if (at->text(0) == label)
        return at;
    for (int i = 0; i < at->childCount(); ++i)
        if (QTreeWidgetItem* f = Find(at->child(i), label))
            return f;
    return nullptr;
}

// Tries the top-level items in order, each with its whole subtree, and returns null for an empty
// tree. Passing a node to the other overload instead also proves that the label lies below that
// node.
QTreeWidgetItem* Find(QTreeWidget* tree, const QString& label)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* f = Find(tree->topLevelItem(i), label))
            return f;
    return nullptr;
}

}  // namespace

// QtTest runs each private slot as a test, with init() before it and cleanup() after it, so every
// test has its own document and window. AddTrace() stands outside the slots section and is
// therefore called by the tests, not by the framework.
class DecodeViewTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fifthTabAfterTheFourOthers();
    void followsTheSelection();
    void nodeBytesHighlightedInTheDump();
    void copyFromTheTree();
    void clearedWithTheTrace();
    void timingOfTheItem();
    void screenshot();

private:
    void AddTrace();
    // Lives as long as the test object, so the windows of all tests use the same settings.ini
    // path.
    QTemporaryDir m_dir;
    // The document is given a pointer to the dispatcher and the frame a reference to the document.
    // Keep this declaration order: members are destroyed in reverse, users before what they use.
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};

void DecodeViewTest::init()
{
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(nullptr, m_dispatcher.get());
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    m_frame = std::make_unique<CMainFrame>(*m_doc, o);
    m_frame->resize(1100, 760);
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
}

// Tears down in the reverse order of init(): the frame first, then the document it was built on,
// then the dispatcher.
void DecodeViewTest::cleanup()
{
    m_frame.reset();
    m_doc.reset();
    m_dispatcher.reset();
}

// Appends one power item and three transmits to the empty document, so that row number and item
// number agree (0 to 3). Item 1 answers 61 1C, meaning 0x1C = 28 bytes are waiting, and item 2
// fetches them with GET RESPONSE.
void DecodeViewTest::AddTrace()
{
    m_doc->AppendItem(Item(0, kIoctlSmartcardPower, Bytes("01 00 00 00"), Bytes("3B 02 14 50")));
    m_doc->AppendItem(Transmit(1, "00 A4 04 00 07 A0 00 00 00 03 10 10 00", "61 1C"));
    m_doc->AppendItem(
        Transmit(2, "00 C0 00 00 1C",
                 "6F 1A 84 07 A0 00 00 00 03 10 10 A5 0F 50 04 56 49 53 41 87 01 01 9F 38 03 9F 1A 02 90 00"));
    m_doc->AppendItem(Transmit(3, "00 20 00 80 08 31 32 33 34 FF FF FF FF", "63 C2"));
    // Appended items reach the list through the event loop, so this keeps processing events until
    // all four rows are there; selecting a row earlier could miss it.
    QTRY_COMPARE(m_frame->CmdList()->RowCount(), 4);
}

void DecodeViewTest::fifthTabAfterTheFourOthers()
{
    CTabWnd* tabs = m_frame->TabWnd();
    QCOMPARE(tabs->TabCount(), 5);
    const char* labels[] = {"History", "Command", "Send", "Receive", "Decode"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(tabs->TabLabel(i), QString::fromLatin1(labels[i]));
    QCOMPARE(tabs->TabView(4), static_cast<QWidget*>(m_frame->DecodeView()));
    // The other views are where they were.
    for (int kind = 4; kind <= 6; ++kind)
        QCOMPARE(dynamic_cast<QWidget*>(m_doc->GetView(kind)), tabs->TabView(kind - 3));
    QCOMPARE(m_doc->GetView(7), nullptr);
    QCOMPARE(tabs->GetActiveTab(), 0);
    QVERIFY(!m_frame->DecodeView()->isVisible());
}

void DecodeViewTest::followsTheSelection()
{
    AddTrace();
    CDecodeView* view = m_frame->DecodeView();
    // Rows alone decode nothing; the tree fills only once a row is selected.
    QCOMPARE(view->Tree()->topLevelItemCount(), 0);
    // History showing: a selection brings up Command, as before.
    m_frame->CmdList()->selectRow(1);
    QCOMPARE(m_frame->TabWnd()->GetActiveTab(), 1);
    // One selection makes exactly one decode, even though the Decode tab is hidden at this point.
    QCOMPARE(view->Updates(), 1);
    QCOMPARE(view->Tree()->topLevelItem(0)->text(1), QStringLiteral("1"));
    QTreeWidgetItem* ex = Find(view->Tree(), QStringLiteral("Continued by"));
    QVERIFY(ex != nullptr);
    QCOMPARE(ex->text(1), QStringLiteral("GET RESPONSE in item 2"));
    // With the Decode tab showing it stays there and follows each change.
    m_frame->TabWnd()->SelectTab(4);
    m_frame->CmdList()->selectRow(2);
    QCOMPARE(m_frame->TabWnd()->GetActiveTab(), 4);
    QVERIFY(view->isVisible());
    QCOMPARE(view->Tree()->topLevelItem(0)->text(1), QStringLiteral("2"));
    QTreeWidgetItem* fci = Find(view->Tree(), QStringLiteral("6F File control information (FCI)"));
    QVERIFY(fci != nullptr);
    QVERIFY(Find(fci, QStringLiteral("50 Application label")) != nullptr);
    // The Send view shows the same item, as always.
    auto* send = dynamic_cast<CCmdEditView*>(m_doc->GetView(5));
    QVERIFY(send->toPlainText().startsWith(QStringLiteral("02 00 00 00 08 00 00 00 00 C0 00 00 1C ")));
    // The dump: both buffers, offsets, 16 bytes a line, characters.
    const QStringList dump = view->Dump()->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(dump.value(0), QStringLiteral("Data in: 13 bytes"));
    // The 13 bytes are an 8-byte header and the 5-byte command. They take 13 * 3 - 1 = 38
    // characters of a hex column 47 wide, so 9 blanks fill it and 2 more separate it from the
    // characters: 11 in all. None of the bytes is printable, hence 13 dots.
    QCOMPARE(dump.value(1), QStringLiteral("00000000  02 00 00 00 08 00 00 00 00 C0 00 00 1C") +
                                QString(11, QLatin1Char(' ')) + QString(13, QLatin1Char('.')));
    QVERIFY(dump.contains(QStringLiteral("Data out: 38 bytes")));
    // Data out is 8 header bytes, 28 of data and 2 of status, 38 in all. This second line starts
    // at offset 16, the ninth byte of the response.
    QVERIFY(
        dump.contains(QStringLiteral("00000010  03 10 10 A5 0F 50 04 56 49 53 41 87 01 01 9F 38  .....P.VISA....8")));
    // No row selected: the last decode stays, like Send and Receive.
    m_frame->CmdList()->clearSelection();
    QCOMPARE(view->Tree()->topLevelItem(0)->text(1), QStringLiteral("2"));
    // The tab never hides: the user is looking at their own trace.
    m_frame->CmdList()->selectRow(3);
    QTreeWidgetItem* pin = Find(view->Tree(), QStringLiteral("Verification data (secret)"));
    QVERIFY(pin != nullptr);
    QCOMPARE(pin->text(1), QStringLiteral("31 32 33 34 FF FF FF FF"));
    // The byte 20 is a printable space, which is why a gap stands between the nine dots and the
    // next three.
    QVERIFY(view->Dump()->toPlainText().contains(
        QStringLiteral("00000000  02 00 00 00 08 00 00 00 00 20 00 80 08 31 32 33  ......... ...123")));
}

// Items with timing show it in a last section; the list gains "Duration".
void DecodeViewTest::timingOfTheItem()
{
    auto a = Transmit(0, "00 A4 04 00 07 A0 00 00 00 03 10 10 00", "61 1C");
    auto b = Transmit(1, "00 C0 00 00 1C", "90 00");
    // Times and durations count units of 100 ns: 8123456 is 812.3456 ms, shown as 812.345 because
    // the last digit is cut off, not rounded.
    a->SetTiming(134420724000000000ull, 8123456);
    b->SetTiming(134420724000000000ull + 8500000, 3000);
    m_doc->AppendItem(std::move(a));
    m_doc->AppendItem(std::move(b));
    QTRY_COMPARE(m_frame->CmdList()->RowCount(), 2);
    QCOMPARE(m_frame->CmdList()->model()->columnCount(), 21);
    QCOMPARE(m_frame->CmdList()->CellText(0, 20), QStringLiteral("812.345 ms"));
    m_frame->TabWnd()->SelectTab(4);
    m_frame->CmdList()->selectRow(1);
    CDecodeView* view = m_frame->DecodeView();
    QTreeWidgetItem* timing = Find(view->Tree(), QStringLiteral("Timing"));
    QVERIFY(timing != nullptr);
    QCOMPARE(timing->text(1), QStringLiteral("0.300 ms"));
    QTreeWidgetItem* since = Find(timing, QStringLiteral("Since previous item"));
    QVERIFY(since != nullptr);
    // The gap is the difference of the two completion times, 8500000 units or 850 ms; the duration
    // of the second item is not taken off.
    QCOMPARE(since->text(1), QStringLiteral("+850.000 ms"));
    QTreeWidgetItem* when = Find(timing, QStringLiteral("Completed"));
    QVERIFY(when != nullptr);
    // The base time falls on a full minute, so the seconds are 00.85. Only the end of the text is
    // compared, which leaves out the date, hour and minute.
    QVERIFY(when->text(1).endsWith(QStringLiteral(":00.850000")));
}

void DecodeViewTest::nodeBytesHighlightedInTheDump()
{
    AddTrace();
    CDecodeView* view = m_frame->DecodeView();
    m_frame->CmdList()->selectRow(2);
    QTreeWidgetItem* sw = Find(view->Tree(), QStringLiteral("SW"));
    QVERIFY(sw != nullptr);
    view->Tree()->setCurrentItem(sw);
    QCOMPARE(view->HighlightBuffer(), DecodeBuffer::DataOut);
    // The offset counts from the start of the buffer, header included: 8 + 28 bytes of data puts
    // the status word at 36.
    QCOMPARE(view->HighlightOffset(), 36u);
    QCOMPARE(view->HighlightLength(), 2u);
    const int pos = view->DumpPosition(DecodeBuffer::DataOut, 36);
    QVERIFY(pos > 0);
    // The highlighted selection covers "90 00" in the hex columns.
    bool found = false;
    // The extra selections hold both the section colours and the marks of the current node; bold
    // tells the marks apart. The node is marked in the hex and in the character columns, so the
    // start position picks out the hex one.
    for (const QTextEdit::ExtraSelection& s : view->Dump()->extraSelections()) {
        if (s.format.fontWeight() == QFont::Bold && s.cursor.selectionStart() == pos) {
            QCOMPARE(s.cursor.selectedText(), QStringLiteral("90 00"));
            found = true;
        }
    }
    QVERIFY(found);
    // The sections have colours of their own: header, command, response.
    QSet<QRgb> colours;
    for (const QTextEdit::ExtraSelection& s : view->Dump()->extraSelections())
        if (s.format.fontWeight() != QFont::Bold)
            colours.insert(s.format.background().color().rgb());
    QVERIFY(colours.size() >= 4);
    // A node spanning lines is marked on each of them.
    QTreeWidgetItem* data = Find(view->Tree(), QStringLiteral("Data"));
    QVERIFY(data != nullptr);
    view->Tree()->setCurrentItem(data);
    int bold = 0;
    for (const QTextEdit::ExtraSelection& s : view->Dump()->extraSelections())
        bold += s.format.fontWeight() == QFont::Bold;
    // Bytes 8 to 35 touch the lines at offsets 0, 16 and 32, and each line has two marks.
    QCOMPARE(bold, 2 * 3);  // 28 bytes from offset 8: three lines, hex and characters
}

void DecodeViewTest::copyFromTheTree()
{
    AddTrace();
    CDecodeView* view = m_frame->DecodeView();
    m_frame->CmdList()->selectRow(3);
    view->Tree()->setCurrentItem(Find(view->Tree(), QStringLiteral("Response")));
    // The tree's own menu: Copy and Copy all (after the filter and value
    // entries).
    QList<QAction*> actions;
    for (QAction* a : view->Tree()->actions())
        if (a->text() == QLatin1String("Copy") || a->text() == QLatin1String("Copy all"))
            actions << a;
    QCOMPARE(actions.size(), 2);
    // Relies on Copy being added to the tree before Copy all. Copy takes the current node with its
    // children, each level indented by two spaces.
    actions[0]->trigger();
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("Response: 63C2: verification failed, 2 tries left\n  SW: 63 C2\n"));
    actions[1]->trigger();
    const QString all = QApplication::clipboard()->text();
    QVERIFY(all.startsWith(QStringLiteral("#item 3\nRequest: IOCTL_SMARTCARD_TRANSMIT\n  Code: 0x00310014\n")));
    QVERIFY(all.contains(QStringLiteral("\n  Verification data (secret): 31 32 33 34 FF FF FF FF\n")));
}

void DecodeViewTest::clearedWithTheTrace()
{
    AddTrace();
    CDecodeView* view = m_frame->DecodeView();
    m_frame->CmdList()->selectRow(0);
    // Makes sure there is a decode to clear, or the checks below would pass on a view that was
    // never filled.
    QVERIFY(Find(view->Tree(), QStringLiteral("ATR")) != nullptr);
    m_doc->ClearTrace();
    // Checked without waiting: unlike appended rows, clearing has to reach the view before
    // ClearTrace() returns.
    QCOMPARE(view->Tree()->topLevelItemCount(), 0);
    QVERIFY(view->Dump()->toPlainText().isEmpty());
}

void DecodeViewTest::screenshot()
{
    AddTrace();
    m_frame->CmdList()->selectRow(2);
    m_frame->TabWnd()->SelectTab(4);
    CDecodeView* view = m_frame->DecodeView();
    view->Tree()->setCurrentItem(Find(view->Tree(), QStringLiteral("84 DF name")));
    // Runs the event loop for a moment so that the tab change and the highlight are laid out and
    // painted before the grab.
    QTest::qWait(100);
    // The picture goes to the directory named by the environment variable, or else the system's
    // temporary one, not to m_dir, which is deleted with the test object. The directory must
    // exist, since saving does not create it, and a later run overwrites the picture.
    const QString shot = QDir(qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath()))
                             .filePath(QStringLiteral("varnolt-decode.png"));
    QVERIFY(m_frame->grab().save(shot));
    qInfo("screenshot: %s", qPrintable(shot));
}

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(DecodeViewTest)
#include "test_decode_view.moc"
