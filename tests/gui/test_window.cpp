// The window for real work, through the real widgets: the find bar, the
// filter bar (also a wrong expression, rows coming in, Copy/Cut/Undo of the
// rows shown, the history), the window's filter against `qtr rows --filter`,
// Follow New Rows, Highlight Failures (with a screenshot), the count panes,
// Home/End, the tab strip's keys, the focus rule and user column widths.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>

#include <set>

#include "../filter/FilterFixture.h"
#include "analysis/gui/AnalysisJob.h"
#include "export/Export.h"
#include "export/gui/ExportDialog.h"
#include "filter/Filter.h"
#include "files/EditCommands.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
#include "files/gui/FileDialogs.h"
#include "print/DocPrintSource.h"
#include "protocol.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/FindBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "store/Journal.h"
#include "views/CmdListView.h"

namespace {

class NoDialogs : public IFileDialogs {
public:
    std::optional<QString> AskOpenPath(QWidget*) override { return std::nullopt; }
    std::optional<QString> AskSavePath(QWidget*) override { return std::nullopt; }
    void ShowFileError(QWidget*, const QString&) override {}
};

// A live reader list; a reader marked Monitored stands for a recording.
class LiveReaders : public IReader {
public:
    std::vector<ReaderInfo> list;
    void Refresh() override {}
    unsigned GetCount() const override { return static_cast<unsigned>(list.size()); }
    ReaderInfo* GetAt(unsigned i) const override
    {
        return i < list.size() ? const_cast<ReaderInfo*>(&list[i]) : nullptr;
    }
    bool AnyMonitored() const override
    {
        for (const auto& r : list)
            if (r.Monitored)
                return true;
        return false;
    }
    bool AnyRemoved() const override { return false; }
    int Remove(int32_t) override { return kReaderNotOffered; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 1; }
};

std::vector<uint32_t> ShownIds(const CCmdListView* list)
{
    std::vector<uint32_t> ids;
    for (int r = 0; r < list->RowCount(); ++r)
        ids.push_back(list->RowItem(r)->ItemId);
    return ids;
}

// WCAG contrast ratio of two colours.
double Contrast(const QColor& a, const QColor& b)
{
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void findBar();
    void findInALongList();
    void filterBar();
    void filterBadExpression();
    void filterLiveAndEditCommands();
    void filterHistoryKept();
    void windowFilterAgreesWithQtr();
    void followNewRows();
    void highlightFailures();
    void keysAndFocus();
    void userColumnWidthsKeptUntilNew();
    void openedInPlace();
    void openedTraceReadWhereItLies();
    void recordedIntoTheJournal();

private:
    std::unique_ptr<CMainFrame> MakeFrame(bool show = true);
    void FillFixture();
    CCmdListView* List() const { return m_frame->CmdList(); }

    QTemporaryDir m_dir;
    NoDialogs m_dialogs;
    LiveReaders* m_readers = nullptr;
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};

void WindowTest::init()
{
    auto readers = std::make_unique<LiveReaders>();
    readers->list.push_back(ReaderInfo{std::string("VR0"), std::string("Virtual Reader A"), std::string("Quenwick"),
                                       std::string("ROOT\\SMARTCARDREADER\\0000"), std::string("vreader"), 1, 0, 0});
    m_readers = readers.get();
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(std::move(readers), m_dispatcher.get());
    QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
    m_frame = MakeFrame();
}

void WindowTest::cleanup()
{
    m_frame.reset();
    m_doc.reset();
    m_dispatcher.reset();
}

std::unique_ptr<CMainFrame> WindowTest::MakeFrame(bool show)
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    auto f = std::make_unique<CMainFrame>(*m_doc, o);
    if (show) {
        f->show();
        QApplication::setActiveWindow(f.get());
        (void)QTest::qWaitForWindowActive(f.get());
    }
    f->UpdateCommandUI();
    return f;
}

void WindowTest::FillFixture()
{
    filter_fixture::Fill(*m_doc);
    QCoreApplication::processEvents();
    m_frame->UpdateCommandUI();
}

void WindowTest::findBar()
{
    FillFixture();
    // Many rows after the fixture, then one more VERIFY far below the view.
    for (uint32_t i = 12; i < 400; ++i)
        m_doc->AppendItem(filter_fixture::Item(i, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
    auto last = filter_fixture::Item(400, 0x00310014, 1, filter_fixture::Io({0x00, 0x20, 0x00, 0x81, 0x00}),
                                     filter_fixture::Io({0x90, 0x00}), 0);
    m_doc->AppendItem(std::move(last));
    QCoreApplication::processEvents();

    m_frame->RunCommand(ID_EDIT_FIND);
    CFindBar* bar = m_frame->FindBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->Edit()->hasFocus());
    QTest::keyClicks(bar->Edit(), QStringLiteral("verify"));  // letter case ignored
    QTest::keyClick(bar->Edit(), Qt::Key_Return);
    QCOMPARE(List()->currentIndex().row(), 3);
    QCOMPARE(List()->SelectedCount(), 1);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 3u);
    QCOMPARE(bar->Result(), QString());
    // The keyboard stays in the bar while the rows are found.
    QVERIFY(bar->Edit()->hasFocus());
    m_frame->RunCommand(ID_EDIT_REPEAT);  // F3
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 4u);
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 400u);
    // The row found is shown.
    QTRY_VERIFY(List()->viewport()->rect().intersects(List()->visualRect(List()->currentIndex())));
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 3u);
    QCOMPARE(bar->Result(), QStringLiteral("wrapped to the top"));
    m_frame->RunCommand(ID_EDIT_FIND_PREVIOUS);  // Shift+F3
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 400u);
    QCOMPARE(bar->Result(), QStringLiteral("wrapped to the end"));
    QTest::keyClick(bar->Edit(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 4u);

    // Bytes of the data, in both spellings, inside the input or the output.
    for (const char* bytes : {"a40400", "A4 04 00"}) {
        List()->GoToRow(0);
        bar->Edit()->setText(QString::fromLatin1(bytes));
        m_frame->RunCommand(ID_EDIT_REPEAT);
        QCOMPARE(List()->GetSelectedItem(0)->ItemId, 2u);
        m_frame->RunCommand(ID_EDIT_REPEAT);
        QCOMPARE(List()->GetSelectedItem(0)->ItemId, 8u);
    }
    bar->Edit()->setText(QStringLiteral("9F 7F 0D"));
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 7u);

    // Nothing found: said in the bar, the selection stays.
    bar->Edit()->setText(QStringLiteral("no such thing"));
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(bar->Result(), QStringLiteral("not found"));
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 7u);

    // Rows the filter hides are not found.
    m_frame->FilterBar()->Apply(QStringLiteral("reader == 2"));
    bar->Edit()->setText(QStringLiteral("VERIFY"));
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 4u);
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 4u);
    QCOMPARE(bar->Result(), QStringLiteral("wrapped to the top"));

    // Escape closes the bar and the keyboard goes back to the list.
    QTest::keyClick(bar->Edit(), Qt::Key_Escape);
    QVERIFY(bar->isHidden());
    QVERIFY(List()->hasFocus());
    // F3 with a text already there finds again without the bar in the way.
    m_frame->RunCommand(ID_EDIT_REPEAT);
    QVERIFY(bar->isVisible());
}

void WindowTest::findInALongList()
{
    // A list long enough to be searched by several threads: the nearest
    // match in the direction of the search wins, wherever the others lie.
    const std::set<uint32_t> verify = {100, 30000, 60000, 69000};
    for (uint32_t i = 0; i < 70000; ++i) {
        if (verify.count(i))
            m_doc->AppendItem(filter_fixture::Item(i, 0x00310014, 1, filter_fixture::Io({0x00, 0x20, 0x00, 0x81, 0x00}),
                                                   filter_fixture::Io({0x90, 0x00}), 0));
        else
            m_doc->AppendItem(filter_fixture::Item(i, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
    }
    QCoreApplication::processEvents();
    CFindBar* bar = m_frame->FindBar();
    // Searched beside the event loop: each find is done when its row is in.
    auto find = [this, bar](int command) {
        m_frame->RunCommand(command);
        QTRY_VERIFY(!bar->Searching());
    };
    bar->Open();
    bar->Edit()->setText(QStringLiteral("verify"));
    for (uint32_t expected : {100u, 30000u, 60000u, 69000u, 100u}) {
        find(ID_EDIT_REPEAT);
        QCOMPARE(List()->GetSelectedItem(0)->ItemId, expected);
    }
    QCOMPARE(bar->Result(), QStringLiteral("wrapped to the top"));
    for (uint32_t expected : {69000u, 60000u, 30000u, 100u}) {
        find(ID_EDIT_FIND_PREVIOUS);
        QCOMPARE(List()->GetSelectedItem(0)->ItemId, expected);
    }
    List()->GoToRow(65000);
    find(ID_EDIT_FIND_PREVIOUS);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 60000u);
    bar->Edit()->setText(QStringLiteral("DE AD BE EF"));
    find(ID_EDIT_REPEAT);
    QCOMPARE(bar->Result(), QStringLiteral("not found"));
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 60000u);
}

void WindowTest::filterBar()
{
    FillFixture();
    m_frame->RunCommand(ID_VIEW_FILTER);
    CFilterBar* bar = m_frame->FilterBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->Combo()->lineEdit()->hasFocus());
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->Action(ID_VIEW_FILTER)->isChecked());

    QTest::keyClicks(bar->Combo()->lineEdit(), QStringLiteral("failed"));
    QTest::keyClick(bar->Combo()->lineEdit(), Qt::Key_Return);
    QVERIFY(List()->IsFiltered());
    // Hidden rows keep their place and numbers.
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    QCOMPARE(List()->CellText(0, 0), QStringLiteral("00000003"));
    QCOMPARE(List()->TotalRowCount(), 12);
    m_frame->UpdateCommandUI();
    QCOMPARE(m_frame->RowsPane()->text(), QStringLiteral("Rows: 5 / 12"));

    List()->selectAll();
    m_frame->UpdateCommandUI();
    QCOMPARE(m_frame->SelectedPane()->text(), QStringLiteral("Selected: 5"));

    // Another expression; an empty one shows every row, as does closing.
    QVERIFY(bar->Apply(QStringLiteral("ins == VERIFY and sw != 9000")));
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4}));
    QVERIFY(List()->CurrentFilter() != nullptr);
    QCOMPARE(List()->CurrentFilter()->Expression(), std::string("ins == VERIFY and sw != 9000"));
    QVERIFY(bar->Apply(QString()));
    QVERIFY(!List()->IsFiltered());
    QVERIFY(List()->CurrentFilter() == nullptr);
    QCOMPARE(List()->RowCount(), 12);
    m_frame->UpdateCommandUI();
    QCOMPARE(m_frame->RowsPane()->text(), QStringLiteral("Rows: 12"));
    QVERIFY(bar->Apply(QStringLiteral("code == transmit")));
    QCOMPARE(List()->RowCount(), 8);
    m_frame->RunCommand(ID_VIEW_FILTER);
    QVERIFY(bar->isHidden());
    QVERIFY(!List()->IsFiltered());
    QCOMPARE(List()->RowCount(), 12);
    for (int r = 0; r < 12; ++r)
        QCOMPARE(List()->RowItem(r)->ItemId, static_cast<uint32_t>(r));
    // Opening the bar again offers the expression as it was.
    m_frame->RunCommand(ID_VIEW_FILTER);
    QCOMPARE(bar->Expression(), QStringLiteral("code == transmit"));
}

void WindowTest::filterBadExpression()
{
    FillFixture();
    CFilterBar* bar = m_frame->FilterBar();
    QVERIFY(bar->Apply(QStringLiteral("failed")));
    QCOMPARE(List()->RowCount(), 5);
    // A wrong expression: the error with its column, the cursor at the
    // fault, and the filter before it stays.
    QVERIFY(!bar->Apply(QStringLiteral("ins == VERYFY")));
    QCOMPARE(
        bar->Error(),
        QStringLiteral("Error at column 8: no instruction is named 'VERYFY' (a hex byte or a name such as VERIFY)"));
    QCOMPARE(bar->Combo()->lineEdit()->cursorPosition(), 7);
    QVERIFY(List()->IsFiltered());
    QCOMPARE(List()->RowCount(), 5);
    QVERIFY(bar->History().contains(QStringLiteral("failed")));
    QVERIFY(!bar->History().contains(QStringLiteral("ins == VERYFY")));
    // Columns count characters.
    QVERIFY(!bar->Apply(QStringLiteral("text ~ \u00e9\u00e9 and (failed")));
    QVERIFY2(bar->Error().startsWith(QStringLiteral("Error at column 22: missing ')'")), qPrintable(bar->Error()));
    QCOMPARE(bar->Combo()->lineEdit()->cursorPosition(), 21);
    // Mended, it filters again and the error goes.
    QVERIFY(bar->Apply(QStringLiteral("ins == VERIFY")));
    QCOMPARE(bar->Error(), QString());
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4}));
}

void WindowTest::filterLiveAndEditCommands()
{
    FillFixture();
    CFilterBar* bar = m_frame->FilterBar();
    QVERIFY(bar->Apply(QStringLiteral("failed")));
    // Rows that come in are filtered as they come, at the end or between.
    m_doc->AppendItem(filter_fixture::Item(12, 0x00310014, 1, filter_fixture::Io({0, 0xB0, 0, 0, 1}),
                                           filter_fixture::Io({0x67, 0x00}), 0));
    m_doc->AppendItem(filter_fixture::Item(13, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
    m_doc->AppendItem(filter_fixture::Item(6, 0x00310028, 1, {}, {}, 0x00000103));  // numbered among the others
    QCoreApplication::processEvents();
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 6, 8, 9, 12}));
    QCOMPARE(List()->TotalRowCount(), 15);

    // Copy takes the selected rows that are shown, and only those.
    QApplication::clipboard()->clear();
    List()->selectAll();
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_COPY);
    const QByteArray xml = QApplication::clipboard()->text().toUtf8();
    std::vector<uint32_t> copied;
    ReadClipboardText(std::string(xml.constData(), static_cast<size_t>(xml.size())),
                      [&copied](std::unique_ptr<CTraceItem> i) { copied.push_back(i->ItemId); });
    QCOMPARE(copied, (std::vector<uint32_t>{3, 4, 5, 6, 8, 9, 12}));

    // Cut of two shown rows removes just those items; the hidden ones stay.
    List()->clearSelection();
    List()->selectionModel()->select(List()->model()->index(2, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    List()->selectionModel()->select(List()->model()->index(4, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_CUT);
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 6, 9, 12}));
    QCOMPARE(List()->TotalRowCount(), 13);
    QCOMPARE(m_doc->GetItemCount(), size_t(13));
    m_frame->RunCommand(ID_VIEW_FILTER);
    m_frame->RunCommand(ID_VIEW_FILTER);  // closed and opened again: every row
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 6, 7, 9, 10, 11, 12, 13}));
    // Undo puts them back in their places.
    QVERIFY(bar->Apply(QStringLiteral("failed")));
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_UNDO);
    QCoreApplication::processEvents();
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 6, 8, 9, 12}));
}

void WindowTest::filterHistoryKept()
{
    CFilterBar* bar = m_frame->FilterBar();
    for (const char* e : {"failed", "ins == VERIFY", "failed", "sw1 == 61"})
        QVERIFY(bar->Apply(QString::fromLatin1(e)));
    QVERIFY(!bar->Apply(QStringLiteral("ins ==")));
    QCOMPARE(bar->History(), (QStringList{"sw1 == 61", "failed", "ins == VERIFY"}));
    QCOMPARE(bar->Combo()->count(), 3);
    for (int i = 0; i < 12; ++i)
        QVERIFY(bar->Apply(QStringLiteral("len > %1").arg(i)));
    QCOMPARE(bar->History().size(), CFilterBar::kHistorySize);
    QCOMPARE(bar->History().front(), QStringLiteral("len > 11"));

    // Kept with the recent-file list, and offered again by the next window.
    QSettings s(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    QCOMPARE(s.value(QStringLiteral("Filter History/Filter1")).toString(), QStringLiteral("len > 11"));
    const QStringList history = bar->History();
    m_frame.reset();
    m_frame = MakeFrame(false);
    QCOMPARE(m_frame->FilterBar()->History(), history);
    QCOMPARE(m_frame->FilterBar()->Combo()->itemText(0), QStringLiteral("len > 11"));
    // Choosing one from the list applies it.
    m_frame->show();
    QApplication::setActiveWindow(m_frame.get());
    QVERIFY(QTest::qWaitForWindowActive(m_frame.get()));
    FillFixture();
    m_frame->FilterBar()->Open();
    QComboBox* combo = m_frame->FilterBar()->Combo();
    const int i = combo->findText(QStringLiteral("len > 4"));
    QVERIFY(i >= 0);
    combo->showPopup();
    QTRY_VERIFY(combo->view()->isVisible());
    combo->view()->setCurrentIndex(combo->model()->index(i, 0));
    QTest::keyClick(combo->view(), Qt::Key_Return);
    QTRY_COMPARE(ShownIds(List()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 11}));
    QCOMPARE(m_frame->FilterBar()->Expression(), QStringLiteral("len > 4"));

    // Typing an expression of the history and leaving it applies nothing
    // (only Enter, Apply or a choice from the list do).
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    combo->lineEdit()->setFocus();
    QVERIFY(combo->lineEdit()->hasFocus());
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("len > 4"));
    List()->setFocus();
    QVERIFY(List()->hasFocus());
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    // The window goes while the expression has the keyboard: nothing is
    // applied to a list whose window is gone.
    combo->lineEdit()->setFocus();
    m_frame.reset();
}

void WindowTest::windowFilterAgreesWithQtr()
{
    const QString file = m_dir.filePath(QStringLiteral("fixture.qtr"));
    QVERIFY(filter_fixture::WriteFile(file.toStdString()));
    QVERIFY(m_frame->OpenPath(file));
    QCOMPARE(List()->RowCount(), 12);
    const char* expressions[] = {
        "failed",
        "not failed",
        "ins == VERIFY and sw != 9000",
        "failed or sw1 == 61",
        "code == transmit and in ~ \"00 A4 04 00\"",
        "reader == \"Other Reader\" or reader > 2",
        "text ~ select",
        "status == STATUS_PENDING or status == C00000BB",
        "sw == 6XXX and not sw1 == 69",
        "len > 12 and out ~ 9000",
        "cla != 00",
    };
    for (const char* e : expressions) {
        const QString expression = QString::fromUtf8(e);
        QVERIFY2(m_frame->FilterBar()->Apply(expression), e);
        QProcess qtr;
        qtr.start(QStringLiteral(QTR_PATH), {QStringLiteral("rows"), file, QStringLiteral("--filter"), expression});
        QVERIFY(qtr.waitForFinished(30000));
        QCOMPARE(qtr.exitCode(), 0);
        QStringList lines = QString::fromUtf8(qtr.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        lines.removeFirst();  // the titles
        std::vector<uint32_t> fromQtr;
        for (const QString& l : lines)
            fromQtr.push_back(l.section(QLatin1Char('\t'), 0, 0).toUInt());
        QVERIFY2(ShownIds(List()) == fromQtr, e);
        // The shown cells are the lines of qtr.
        for (int r = 0; r < List()->RowCount(); ++r)
            for (int c = 0; c < kColumnCount; ++c)
                QCOMPARE(List()->CellText(r, c), lines[r].section(QLatin1Char('\t'), c, c));
    }
}

void WindowTest::followNewRows()
{
    m_frame->resize(900, 500);
    auto add = [this](uint32_t from, uint32_t n) {
        for (uint32_t i = from; i < from + n; ++i)
            m_doc->AppendItem(filter_fixture::Item(i, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
        QCoreApplication::processEvents();
        List()->FlushRows();
        QCoreApplication::processEvents();
    };
    QScrollBar* bar = List()->verticalScrollBar();
    QVERIFY(m_frame->Action(ID_VIEW_FOLLOW_NEW_ROWS)->isChecked());  // on by default

    // Not recording (a file, a paste): the list does not scroll.
    add(0, 200);
    QCOMPARE(bar->value(), 0);

    // Recording: the newest row stays in view.
    m_readers->list[0].Monitored = 1;
    m_frame->UpdateCommandUI();
    bar->setValue(bar->maximum());
    add(200, 100);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(List()->viewport()->rect().intersects(List()->visualRect(List()->model()->index(299, 0))));
    // The rate pane shows while recording.
    QVERIFY(m_frame->RatePane()->isVisible());
    QVERIFY(m_frame->RatePane()->text().endsWith(QStringLiteral("items/s")));

    // The user scrolls away: new rows leave the view where it is.
    bar->setValue(10);
    add(300, 50);
    QCOMPARE(bar->value(), 10);
    // Back at the end: following again.
    bar->setValue(bar->maximum());
    add(350, 50);
    QCOMPARE(bar->value(), bar->maximum());

    // With a filter on, the newest row kept is followed.
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    for (uint32_t i = 400; i < 460; ++i)
        m_doc->AppendItem(filter_fixture::Item(i, 0x00310028, 1, {}, {}, 0x103));
    QCoreApplication::processEvents();
    bar->setValue(bar->maximum());
    for (uint32_t i = 460; i < 500; ++i)
        m_doc->AppendItem(filter_fixture::Item(i, 0x00310028, 1, {}, {}, 0x103));
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(
        List()->viewport()->rect().intersects(List()->visualRect(List()->model()->index(List()->RowCount() - 1, 0))));
    m_frame->FilterBar()->Close();
    QCoreApplication::processEvents();  // the list's new layout

    // Follow New Rows off: the view stays even at the end.
    m_frame->RunCommand(ID_VIEW_FOLLOW_NEW_ROWS);
    QVERIFY(!m_frame->Action(ID_VIEW_FOLLOW_NEW_ROWS)->isChecked());
    bar->setValue(bar->maximum());
    const int stay = bar->value();
    add(500, 50);
    QCOMPARE(bar->value(), stay);
    QVERIFY(bar->maximum() > stay);

    m_readers->list[0].Monitored = 0;
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->RatePane()->isHidden());
}

void WindowTest::highlightFailures()
{
    FillFixture();
    const QAbstractItemModel* model = List()->model();
    // Off by default: the list looks as it always did.
    QVERIFY(!m_frame->Action(ID_VIEW_HIGHLIGHT_FAILURES)->isChecked());
    QVERIFY(!model->data(model->index(4, 0), Qt::BackgroundRole).isValid());

    m_frame->RunCommand(ID_VIEW_HIGHLIGHT_FAILURES);
    QVERIFY(m_frame->Action(ID_VIEW_HIGHLIGHT_FAILURES)->isChecked());
    const QColor bg = CCmdListView::FailureBackground(List()->palette());
    for (int r = 0; r < 12; ++r) {
        const bool failed = r == 3 || r == 4 || r == 5 || r == 8 || r == 9;
        const QVariant v = model->data(model->index(r, 3), Qt::BackgroundRole);
        QCOMPARE(v.isValid(), failed);
        if (failed) {
            QCOMPARE(v.value<QColor>(), bg);
            QCOMPARE(model->data(model->index(r, 3), Qt::AccessibleDescriptionRole).toString(),
                     QStringLiteral("failed"));
        }
    }
    // Readable in light and dark palettes: a contrast of at least 7:1 with
    // its text, and set apart from the list's own background.
    QPalette light = List()->palette();
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, Qt::black);
    QPalette dark = light;
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, QColor(0xE0, 0xE0, 0xE0));
    for (const QPalette& p : {light, dark}) {
        const QColor b = CCmdListView::FailureBackground(p), t = CCmdListView::FailureText(p);
        QVERIFY2(Contrast(b, t) >= 7.0, qPrintable(b.name()));
        QVERIFY(Contrast(b, p.color(QPalette::Base)) >= 1.2);
        QVERIFY(b != CCmdListView::FailureBackground(p == light ? dark : light));
    }
    // A palette change (the user's dark theme) recolours the rows.
    List()->setPalette(dark);
    QCOMPARE(model->data(model->index(4, 3), Qt::BackgroundRole).value<QColor>(),
             CCmdListView::FailureBackground(dark));
    QCOMPARE(model->data(model->index(4, 3), Qt::ForegroundRole).value<QColor>(), QColor(Qt::white));
    List()->setPalette(QPalette());

    // The window with a filter on and the failures highlighted, wide enough
    // for the status words.
    m_frame->resize(2048, 640);
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed or ins == VERIFY")));
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    List()->GoToRow(0);  // the VERIFY with 63C2, a warning and so a failure
    m_frame->UpdateCommandUI();
    QTest::qWait(100);
    const QImage shot = m_frame->grab().toImage();
    // An unselected failed row is drawn in the highlight colour.
    const QRect cell = List()->visualRect(List()->model()->index(1, 3));
    const QPoint at = List()->viewport()->mapTo(m_frame.get(), QPoint(cell.left() + 1, cell.center().y()));
    const qreal dpr = shot.devicePixelRatio();
    QCOMPARE(QColor(shot.pixel(static_cast<int>(at.x() * dpr), static_cast<int>(at.y() * dpr))),
             CCmdListView::FailureBackground(List()->palette()));
    const QString path = QDir(qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath()))
                             .filePath(QStringLiteral("varnolt-filter-highlight.png"));
    QVERIFY(shot.save(path));
    qInfo("screenshot: %s", qPrintable(path));

    m_frame->RunCommand(ID_VIEW_HIGHLIGHT_FAILURES);
    QVERIFY(!model->data(model->index(1, 3), Qt::BackgroundRole).isValid());
}

void WindowTest::keysAndFocus()
{
    FillFixture();
    CCmdListView* list = List();
    CTabWnd* tabs = m_frame->TabWnd();
    QCOMPARE(tabs->GetActiveTab(), 0);
    list->setFocus();
    QVERIFY(list->hasFocus());
    // The first click on a row brings up the Command tab and keeps the
    // keyboard in the list.
    const QRect row5 = list->visualRect(list->model()->index(5, 2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row5.center());
    QCOMPARE(tabs->GetActiveTab(), 1);
    QCOMPARE(list->currentIndex().row(), 5);
    QVERIFY(list->hasFocus());

    // Home and End, with and without Ctrl.
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(list->currentIndex().row(), 11);
    QCOMPARE(list->GetSelectedItem(0)->ItemId, 11u);
    QTest::keyClick(list, Qt::Key_Home);
    QCOMPARE(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(list->currentIndex().row(), 11);
    QTest::keyClick(list, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_End, Qt::ShiftModifier);  // extends the selection
    QCOMPARE(list->SelectedCount(), 12);
    // With a filter, the first and last shown rows.
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(list->GetSelectedItem(0)->ItemId, 9u);
    QTest::keyClick(list, Qt::Key_Home);
    QCOMPARE(list->GetSelectedItem(0)->ItemId, 3u);

    // The tab strip is reached with the keyboard (Shift+Tab from the view
    // under it) and its keys choose tabs.
    QVERIFY(tabs->focusPolicy() & Qt::TabFocus);
    QVERIFY(!(tabs->focusPolicy() & Qt::ClickFocus));
    tabs->TabView(tabs->GetActiveTab())->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY2(tabs->hasFocus(),
             QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    tabs->ActivateTab(0, false);
    QCOMPARE(tabs->GetActiveTab(), 0);
    QTest::keyClick(tabs, Qt::Key_Right);
    QCOMPARE(tabs->GetActiveTab(), 1);
    QTest::keyClick(tabs, Qt::Key_Right);
    QCOMPARE(tabs->GetActiveTab(), 2);
    QVERIFY(tabs->hasFocus());
    // The last tab (the decoder's, after the four others).
    const int last = tabs->TabCount() - 1;
    QTest::keyClick(tabs, Qt::Key_End);
    QCOMPARE(tabs->GetActiveTab(), last);
    QTest::keyClick(tabs, Qt::Key_Right);  // round to the first
    QCOMPARE(tabs->GetActiveTab(), 0);
    QTest::keyClick(tabs, Qt::Key_Left);
    QCOMPARE(tabs->GetActiveTab(), last);
    QTest::keyClick(tabs, Qt::Key_Home);
    QCOMPARE(tabs->GetActiveTab(), 0);
    QTest::keyClick(tabs, Qt::Key_Down);  // into the view
    QVERIFY(tabs->TabView(0)->hasFocus());
    // Ctrl+PgDn / Ctrl+PgUp from inside the tab window.
    QTest::keyClick(tabs->TabView(0), Qt::Key_PageDown, Qt::ControlModifier);
    QCOMPARE(tabs->GetActiveTab(), 1);
    QVERIFY(tabs->TabView(1)->hasFocus());
    QTest::keyClick(tabs->TabView(1), Qt::Key_PageUp, Qt::ControlModifier);
    QCOMPARE(tabs->GetActiveTab(), 0);
    // A click on a tab gives its view the keyboard, as before.
    list->setFocus();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, QPoint((tabs->TabLeft(2) + tabs->TabRight(2)) / 2, 10));
    QCOMPARE(tabs->GetActiveTab(), 2);
    QVERIFY(tabs->TabView(2)->hasFocus());
}

void WindowTest::userColumnWidthsKeptUntilNew()
{
    const QString file = m_dir.filePath(QStringLiteral("fixture.qtr"));
    QVERIFY(filter_fixture::WriteFile(file.toStdString()));
    QVERIFY(m_frame->OpenPath(file));
    QHeaderView* header = List()->horizontalHeader();
    const int readerCol = 2, commandCol = 3;
    const int commandWidth = header->sectionSize(commandCol);
    // The user narrows "Reader" by hand.
    header->resizeSection(readerCol, 40);
    QVERIFY(List()->HasUserWidth(readerCol));
    QVERIFY(!List()->HasUserWidth(commandCol));
    // Opening a file again (the list is cleared and refilled) keeps it; the
    // other columns follow the rule as before.
    QVERIFY(m_frame->OpenPath(file));
    QCOMPARE(header->sectionSize(readerCol), 40);
    QCOMPARE(header->sectionSize(commandCol), commandWidth);
    // File New fits it to its title again.
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_FILE_NEW);
    QVERIFY(!List()->HasUserWidth(readerCol));
    QCOMPARE(header->sectionSize(readerCol),
             header->fontMetrics().horizontalAdvance(QStringLiteral("Reader")) +
                 2 * List()->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, List()) + 8);
    QVERIFY(m_frame->OpenPath(file));
    QVERIFY(header->sectionSize(readerCol) > 40);
}

// A trace file is opened in place: its rows link to the items where they
// lie, and only the rows looked at get an item made; filter, Cut, Undo and
// Save work on them as on items of the document's own.
void WindowTest::openedInPlace()
{
    const std::string path = m_dir.filePath(QStringLiteral("inplace.qtr")).toStdString();
    {
        CVarnoltDoc source;
        filter_fixture::Fill(source);
        for (uint32_t i = 12; i < 3000; ++i)
            source.AppendItem(filter_fixture::Item(i, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
        QVERIFY(WriteTraceFile(source, path).Ok());
    }
    QVERIFY(m_frame->OpenPath(QString::fromStdString(path)));
    QCoreApplication::processEvents();
    QCOMPARE(List()->RowCount(), 3000);
    const CStoreItems* items = m_doc->GetStoreItems();
    QVERIFY(items != nullptr);
    QVERIFY2(items->MadeCount() < 200, qPrintable(QString::number(items->MadeCount())));
    QCOMPARE(List()->RowItem(2999)->ItemId, 2999u);
    // The rows of a trace in order take no memory of their own.
    QVERIFY(List()->Model()->AllRows().IsRun());

    // The same rows filtered as the same items in memory.
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    // Sifting every row made no item for the rows it left out.
    QVERIFY2(items->MadeCount() < 200, qPrintable(QString::number(items->MadeCount())));
    // Cut of two shown rows, then Save: the file holds the others.
    List()->clearSelection();
    List()->selectionModel()->select(List()->model()->index(1, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    List()->selectionModel()->select(List()->model()->index(3, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_CUT);
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 5, 9}));
    QCOMPARE(m_doc->GetItemCount(), size_t(2998));
    const std::string saved = m_dir.filePath(QStringLiteral("inplace-cut.qtr")).toStdString();
    QVERIFY(FileCommands::Save(*m_doc, saved).Ok());
    CVarnoltDoc want;
    QVERIFY(ReadTraceFileSequentially(want, path).Ok());
    want.RemoveItems({want.GetItem(4), want.GetItem(8)});
    CVarnoltDoc got;
    QVERIFY(ReadTraceFileSequentially(got, saved).Ok());
    QCOMPARE(WriteTraceBytes(got), WriteTraceBytes(want));
    // Undo brings them back to their places.
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_UNDO);
    QCoreApplication::processEvents();
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    QCOMPARE(m_doc->GetItemCount(), size_t(3000));
    // File New lets the opened file go as a whole.
    m_doc->SetModifiedFlag(false);
    m_frame->RunCommand(ID_FILE_NEW);
    QCoreApplication::processEvents();
    QCOMPARE(m_doc->GetStoreItems(), nullptr);
    QCOMPARE(List()->TotalRowCount(), 0);
}

// A recording into its journal: its rows are the journal's items in order,
// held as such (no memory per row) through a filter; a cut row and its undo
// put every row in its place.
void WindowTest::recordedIntoTheJournal()
{
    CJournalWriter journal;
    QCOMPARE(journal.Create(m_dir.filePath(QStringLiteral("list.journal")).toStdString()), 0);
    m_doc->SetJournal(&journal);
    for (uint32_t i = 0; i < 3000; ++i) {
        const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, uint8_t(i >> 8), uint8_t(i), 0x02};
        const uint8_t out[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x90, 0x00};
        const size_t n = qw_record_size(sizeof in, sizeof out);
        auto rec = std::make_unique<uint8_t[]>(n);
        const size_t len = qw_build_record(rec.get(), n, 0x00310014u, 0, in, sizeof in, out, sizeof out,
                                           i % 1000 == 7 ? 0xC0000001u : 0);
        m_doc->AddRecord(std::move(rec), static_cast<uint32_t>(len));
    }
    QCoreApplication::processEvents();
    QVERIFY(m_doc->GetStoreItems() != nullptr);
    QCOMPARE(List()->RowCount(), 3000);
    QVERIFY(List()->Model()->AllRows().IsRun());
    QCOMPARE(List()->RowItem(2999)->ItemId, 2999u);

    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{7, 1007, 2007}));
    QVERIFY(m_frame->FilterBar()->Apply(QString()));
    QCOMPARE(List()->RowCount(), 3000);
    QVERIFY(List()->Model()->AllRows().IsRun());

    // The recording ended: its trace is edited like any other.
    m_doc->SetJournal(nullptr);
    journal.Close();
    m_doc->WriteStopSummary();
    List()->selectRow(5);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_CUT);
    QCOMPARE(List()->RowCount(), 2999);
    QCOMPARE(List()->RowItem(4)->ItemId, 4u);
    QCOMPARE(List()->RowItem(5)->ItemId, 6u);
    QCOMPARE(List()->RowItem(2998)->ItemId, 2999u);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_UNDO);
    QCoreApplication::processEvents();
    QCOMPARE(List()->RowCount(), 3000);
    for (int r = 0; r < 3000; ++r)
        QCOMPARE(List()->RowItem(r)->ItemId, static_cast<uint32_t>(r));
}

// Export, print, find and the analysis read an opened trace's items where
// they lie: none of them leaves an item made for every row, and what they
// read is what the rows hold (rows cut and brought back included), so that
// their output is the one of the same trace in memory.
void WindowTest::openedTraceReadWhereItLies()
{
    const std::string path = m_dir.filePath(QStringLiteral("inplace-read.qtr")).toStdString();
    {
        CVarnoltDoc source;
        filter_fixture::Fill(source);
        for (uint32_t i = 12; i < 3000; ++i)
            source.AppendItem(filter_fixture::Item(i, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
        QVERIFY(WriteTraceFile(source, path).Ok());
    }
    CVarnoltDoc want;
    QVERIFY(ReadTraceFileSequentially(want, path).Ok());
    QVERIFY(m_frame->OpenPath(QString::fromStdString(path)));
    QCoreApplication::processEvents();
    const CStoreItems* items = m_doc->GetStoreItems();
    QVERIFY(items != nullptr);
    // Two rows cut and brought back: their rows hold the items of their own.
    List()->selectRow(4);
    List()->selectionModel()->select(List()->model()->index(8, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_CUT);
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_EDIT_UNDO);
    QCoreApplication::processEvents();
    QCOMPARE(List()->RowCount(), 3000);
    // The rows painted have their items; a walk over every row would make
    // thousands more.
    const size_t made = items->MadeCount();
    auto madeByWalk = [&] { return items->MadeCount() > made + 100; };

    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    QCOMPARE(ShownIds(List()), (std::vector<uint32_t>{3, 4, 5, 8, 9}));
    List()->selectRow(1);
    List()->selectionModel()->select(List()->model()->index(3, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(!madeByWalk());

    // The same exports of the trace in memory: every row, the rows shown,
    // the selected rows (items 4 and 8).
    CExportJob job;
    for (size_t i = 0; i < want.GetItemCount(); ++i)
        job.Rows.push_back(want.GetItem(i));
    FillExportReaders(*m_doc, job);
    struct Case {
        const char* name;
        bool filtered, selected;
        std::vector<size_t> rows;  // empty: all
    };
    const Case cases[] = {
        {"all", false, false, {}}, {"shown", true, false, {3, 4, 5, 8, 9}}, {"selected", false, true, {4, 8}}};
    for (const Case& c : cases) {
        for (EExportFormat format :
             {EExportFormat::Jsonl, EExportFormat::Text, EExportFormat::Csv, EExportFormat::Pcapng}) {
            const QString what = QStringLiteral("%1 %2").arg(QLatin1String(c.name),
                                                             QLatin1String(ExportFormatName(format)));
            CExportChoice choice;
            choice.Format = format;
            choice.FilteredOnly = c.filtered;
            choice.SelectedOnly = c.selected;
            choice.Path = m_dir.filePath(QStringLiteral("inplace-read.out"));
            const CExportResult got = RunExport(m_frame.get(), *m_doc, *List(), choice, 1000000);
            QVERIFY2(got.Ok(), qPrintable(what));
            QVERIFY2(!madeByWalk(), qPrintable(what));
            job.Format = format;
            job.HideSecrets = choice.HideSecrets;
            job.AllRows = c.rows.empty();
            job.Selected = c.rows;
            const std::string wantPath = m_dir.filePath(QStringLiteral("inplace-want.out")).toStdString();
            QVERIFY2(ExportToFile(job, wantPath).Ok(), qPrintable(what));
            QFile gotFile(choice.Path), wantFile(QString::fromStdString(wantPath));
            QVERIFY(gotFile.open(QIODevice::ReadOnly) && wantFile.open(QIODevice::ReadOnly));
            QVERIFY2(gotFile.readAll() == wantFile.readAll(), qPrintable(what));
        }
    }

    // The print of the rows shown: their items, each with its place in the
    // trace; the whole trace: every item.
    {
        const CDocItemsPrintSource shown(*m_doc, List()->Model()->ShownRows().ToVector());
        for (uint32_t k = 0; k < 5; ++k) {
            const CTraceItem* item = shown.ItemAt(k);
            QVERIFY(item != nullptr);
            QCOMPARE(item->ItemId, (std::vector<uint32_t>{3, 4, 5, 8, 9})[k]);
            QCOMPARE(m_doc->GetItem(shown.ItemNumberAt(k))->ItemId, item->ItemId);
        }
        QCOMPARE(shown.ItemAt(5), nullptr);
        const CDocPrintSource whole(*m_doc);
        std::vector<PrintBlock> plan;
        MakePrintPlan(whole, 40, 1000, plan);
        QCOMPARE(std::count_if(plan.begin(), plan.end(), [](const PrintBlock& b) { return b.Kind == kPrintItem; }),
                 3000);
        QVERIFY(!madeByWalk());
    }

    // A find over every row that matches nothing, then one that matches a
    // row cut and brought back.
    m_frame->FilterBar()->Apply(QString());
    QCOMPARE(List()->RowCount(), 3000);
    List()->setCurrentIndex(List()->model()->index(0, 0));
    QCOMPARE(List()->FindRow(CFindPattern("no such text"), true), -1);
    QVERIFY(!madeByWalk());
    QCOMPARE(List()->FindRow(CFindPattern("31 32 33 35"), true), 4);

    // The sessions analysis of every row.
    m_frame->Action(ID_VIEW_SESSIONS)->trigger();
    CAnalysisJob* job2 = m_frame->AnalysisJob();
    QTRY_VERIFY_WITH_TIMEOUT(job2->Result() != nullptr && !job2->Running(), 20000);
    QCOMPARE(job2->Result()->Stats.Rows, uint64_t(3000));
    QVERIFY(!madeByWalk());

    // The print's items are the trace's, in its order (made here to compare).
    const CDocPrintSource whole(*m_doc);
    for (uint32_t i = 0; i < 3000; ++i) {
        const CTraceItem* item = whole.ItemAt(i);
        QVERIFY(item != nullptr);
        const CTraceItem* own = m_doc->GetItem(i);
        QCOMPARE(item->ItemId, own->ItemId);
        QCOMPARE(PlannedItemHeight(item), PlannedItemHeight(own));
    }
    QCOMPARE(whole.ItemAt(3000), nullptr);
}

QTEST_MAIN(WindowTest)
#include "test_window.moc"
