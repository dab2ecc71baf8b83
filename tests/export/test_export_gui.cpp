// File > Export... in the window: the menu entry and its enable rule, the
// dialog's defaults, selected rows with hidden secrets, errors, and an
// export that runs beside the event loop and can be cancelled.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <deque>
#include <fstream>

#include "ExportFixture.h"
#include "engine/VarnoltDoc.h"
#include "export/gui/ExportDialog.h"
#include "files/gui/FileDialogs.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "views/CmdListView.h"

namespace {

// Stands in for the real file dialogs. Both path questions return no answer, and error texts are
// collected in a list, so no modal error box can block a test and the test can count what was
// reported.
class ScriptedDialogs : public IFileDialogs {
public:
    QStringList errors;
    std::optional<QString> AskOpenPath(QWidget*) override { return std::nullopt; }
    std::optional<QString> AskSavePath(QWidget*) override { return std::nullopt; }
    void ShowFileError(QWidget*, const QString& text) override { errors << text; }
};

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, so a check that some text is absent proves something only next to a check that other
// text is present.
std::string ReadFile(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// n READ BINARY items; with long, UPDATE BINARY of 250 bytes.
void AddItems(CVarnoltDoc& doc, int n, bool longData = false)
{
    for (int i = 0; i < n; ++i) {
        auto it = std::make_unique<CTraceItem>();
        // The id keeps the full counter, while the byte copies of i below wrap: item 256 carries 0
        // again.
        it->ItemId = static_cast<uint32_t>(i);
        it->CmdId = 0x00310014;
        std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, static_cast<uint8_t>(i), 0x04};
        if (longData) {
            // Eight bytes precede the command, so index 9 is its second byte and index 12 its
            // length byte. The length must match the data appended next: 13 + 250 gives 263 bytes.
            in[9] = 0xD6;
            in[12] = 250;
            in.resize(in.size() + 250, static_cast<uint8_t>(i));
        }
        const uint8_t out[] = {2, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 0x90, 0x00};
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out, sizeof out);
        // The modulo keeps the milliseconds within 0 to 999; item 1000 starts at 0 again.
        it->TimeInsert = LocalTime{2026, 12, 5, 18, 10, 20, 30, static_cast<uint16_t>(i % 1000)};
        doc.AppendItem(std::move(it));
    }
    // Handles the events queued while appending, so the caller does not look at the window before
    // they are delivered.
    QCoreApplication::processEvents();
}

// Runs f on the next modal dialog of type T that shows up.
template <class T>
void WhenModal(std::function<void(T*)> f)
{
    // Must be set up before the call that opens the dialog: that call blocks in a nested event
    // loop, and this timer fires inside it. It polls every 20 ms until a match is visible.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, f] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The top-level list also holds hidden widgets, so a dialog that exists but is not
            // shown yet is passed over until a later tick.
            if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) {
                // Stopped before f runs, because f may enter another event loop, in which a
                // running timer would call it again. Deletion is deferred since the lambda being
                // executed belongs to this timer's connection.
                timer->stop();
                timer->deleteLater();
                f(d);
                // Ends the scan, as f may have closed or destroyed widgets that are still in the
                // list.
                return;
            }
        }
    });
    timer->start();
}

}  // namespace

// Each test gets a new dispatcher and document from init, and builds its frame as a local, so the
// frame is gone before cleanup destroys the document it refers to.
class ExportGuiTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void menuEntryAndEnableRule();
    void dialogDefaults();
    void selectedRowsWithSecretsHidden();
    void rowsOfTheFilter();
    void wholeCommandThroughTheMenu();
    void askedBeforeAFileIsReplaced();
    void failureIsShownAndLeavesNoFile();
    void runsBesideTheEventLoopAndCancels();

private:
    std::unique_ptr<CMainFrame> MakeFrame(bool withFixture);

    // Lives as long as the test object, so files stay from one test to the next and the tests use
    // different output names.
    QTemporaryDir m_dir;
    ScriptedDialogs m_dialogs;
    // The document is given a raw pointer to the dispatcher, so the dispatcher must outlive it.
    // The declaration order here and the reset order in cleanup both destroy the document first.
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
};

void ExportGuiTest::init()
{
    // The object is shared by all tests; a new value drops errors collected by the previous one.
    m_dialogs = ScriptedDialogs();
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(nullptr, m_dispatcher.get());
}

void ExportGuiTest::cleanup()
{
    m_doc.reset();
    m_dispatcher.reset();
}

// Builds a frame on the current document with scripted dialogs and, on request, opens the fixture
// in it. Command states are updated before returning, so tests can read them at once.
std::unique_ptr<CMainFrame> ExportGuiTest::MakeFrame(bool withFixture)
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    // Kept in the temporary folder, so the user's own settings play no part.
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    auto f = std::make_unique<CMainFrame>(*m_doc, o);
    if (withFixture) {
        const QString trace = m_dir.filePath(QStringLiteral("fixture.qtr"));
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before OpenPath reads it.
        std::ofstream(trace.toStdString(), std::ios::binary) << export_test::FixtureFile();
        if (!f->OpenPath(trace))
            qFatal("cannot open the fixture");
    }
    f->UpdateCommandUI();
    return f;
}

void ExportGuiTest::menuEntryAndEnableRule()
{
    auto f = MakeFrame(false);
    QAction* a = f->Action(ID_FILE_EXPORT);
    QVERIFY(a != nullptr);
    QCOMPARE(a->text(), QStringLiteral("&Export..."));
    // In the File menu after Save As.
    QMenu* file = f->menuBar()->actions().front()->menu();
    const QList<QAction*> entries = file->actions();
    const qsizetype at = entries.indexOf(a);
    // indexOf gives -1 for a missing entry, and 0 would leave nothing before it, so this also
    // guards the at - 1 below.
    QVERIFY(at > 0);
    QCOMPARE(entries[at - 1], f->Action(ID_FILE_SAVE_AS));
    QVERIFY(!a->isEnabled());
    AddItems(*m_doc, 2);
    f->UpdateCommandUI();
    QVERIFY(a->isEnabled());
}

void ExportGuiTest::dialogDefaults()
{
    // The second argument is the number of selected rows. With 0 the "selected only" box is
    // disabled; with 3, further down, it is enabled and shows the count, but stays unchecked.
    CExportDialog none(nullptr, 0, m_dir.path());
    QVERIFY(none.HideSecretsBox()->isChecked());
    QVERIFY(!none.SelectedOnlyBox()->isEnabled());
    QCOMPARE(none.Choice().Format, EExportFormat::Pcapng);
    QVERIFY(none.Choice().HideSecrets);
    QVERIFY(none.PathEdit()->text().endsWith(QStringLiteral("trace.pcapng")));
    // Another format changes the extension; an empty path cannot be exported.
    none.FormatBox()->setCurrentIndex(1);
    QVERIFY(none.PathEdit()->text().endsWith(QStringLiteral("trace.jsonl")));
    QCOMPARE(none.Choice().Format, EExportFormat::Jsonl);
    none.PathEdit()->clear();
    QVERIFY(!none.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());

    // A picture of the dialog, to look at.
    none.FormatBox()->setCurrentIndex(0);
    none.PathEdit()->setText(QDir(m_dir.path()).filePath(QStringLiteral("trace.pcapng")));
    none.show();
    // Saved outside m_dir, which is deleted with the test object, so the picture remains after the
    // run.
    const QString shot = QDir(qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath()))
                             .filePath(QStringLiteral("varnolt-export-dialog.png"));
    QVERIFY(none.grab().save(shot));
    qInfo("screenshot: %s", qPrintable(shot));

    CExportDialog some(nullptr, 3, m_dir.path());
    QVERIFY(some.SelectedOnlyBox()->isEnabled());
    QVERIFY(!some.SelectedOnlyBox()->isChecked());
    QVERIFY(some.SelectedOnlyBox()->text().contains(QStringLiteral("(3)")));
}

void ExportGuiTest::selectedRowsWithSecretsHidden()
{
    auto f = MakeFrame(true);
    f->show();
    CCmdListView* list = f->CmdList();
    list->selectRow(export_test::kItemVerify);
    // Select without Clear adds this row to the one chosen by selectRow; otherwise the count below
    // would be 1.
    list->selectionModel()->select(list->model()->index(export_test::kItemSelect, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(list->SelectedCount(), 2);
    CExportChoice c;
    c.Format = EExportFormat::Jsonl;
    c.SelectedOnly = true;
    c.HideSecrets = true;
    c.Path = m_dir.filePath(QStringLiteral("sel.jsonl"));
    // Calls the export directly with a ready choice, so no export dialog has to be answered.
    const CExportResult r = RunExport(f.get(), *m_doc, *list, c);
    QVERIFY2(r.Ok(), r.Message.c_str());
    const std::string text = ReadFile(c.Path);
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), 2);
    QVERIFY(text.rfind("{\"item\":2,", 0) == 0);
    // Both checks are needed: the mask shows that the data field was written, and the missing
    // digits show that its content was not.
    QVERIFY(text.find("\"data\":\"****************\"") != std::string::npos);
    QVERIFY(text.find("3139373330") == std::string::npos);
}

void ExportGuiTest::rowsOfTheFilter()
{
    auto f = MakeFrame(true);
    f->show();
    QVERIFY(f->FilterBar()->Apply(QStringLiteral("ins == VERIFY")));
    QCOMPARE(f->CmdList()->RowCount(), 2);
    // The dialog offers the filter's rows, on at first.
    CExportDialog d(f.get(), 0, m_dir.path(), QStringLiteral("ins == VERIFY"));
    // The box depends on the expression passed as the fourth argument; the dialog built without
    // one has it disabled and its choice off.
    QVERIFY(d.FilteredOnlyBox()->isEnabled());
    QVERIFY(d.FilteredOnlyBox()->isChecked());
    QVERIFY(d.FilteredOnlyBox()->text().contains(QStringLiteral("ins == VERIFY")));
    CExportDialog plain(f.get(), 0, m_dir.path());
    QVERIFY(!plain.FilteredOnlyBox()->isEnabled());
    QVERIFY(!plain.Choice().FilteredOnly);

    CExportChoice c;
    c.Format = EExportFormat::Text;
    c.FilteredOnly = true;
    c.HideSecrets = false;
    c.Path = m_dir.filePath(QStringLiteral("filtered.txt"));
    QVERIFY(RunExport(f.get(), *m_doc, *f->CmdList(), c).Ok());
    const std::string text = ReadFile(c.Path);
    // Numbered by their places in the whole list.
    QVERIFY(text.rfind("#4 item 4\n", 0) == 0);
    QVERIFY(text.find("\n#5 item 5\n") != std::string::npos);
    // Each exported item has one '#' in its heading, so counting them counts the items.
    QCOMPARE(std::count(text.begin(), text.end(), '#'), 2);
    // Without the filter's rows only: every row, hidden ones included.
    c.FilteredOnly = false;
    // The filter is still applied to the list here, yet every item must be written.
    c.Format = EExportFormat::Jsonl;
    c.Path = m_dir.filePath(QStringLiteral("all.jsonl"));
    QVERIFY(RunExport(f.get(), *m_doc, *f->CmdList(), c).Ok());
    const std::string all = ReadFile(c.Path);
    QCOMPARE(std::count(all.begin(), all.end(), '\n'), static_cast<long>(export_test::kItems.size()));
}

void ExportGuiTest::wholeCommandThroughTheMenu()
{
    auto f = MakeFrame(true);
    f->show();
    const QString out = m_dir.filePath(QStringLiteral("menu.csv"));
    bool sawDialog = false;
    // Registered before RunCommand, which returns only after the dialog has been answered. The
    // locals captured by reference are therefore still alive when the callback runs.
    WhenModal<CExportDialog>([&](CExportDialog* d) {
        sawDialog = true;
        d->FormatBox()->setCurrentIndex(2);  // CSV
        d->PathEdit()->setText(out);
        d->Buttons()->button(QDialogButtonBox::Ok)->click();
    });
    f->RunCommand(ID_FILE_EXPORT);
    QVERIFY(sawDialog);
    const std::string text = ReadFile(out);
    QVERIFY(text.rfind("Item,Time,Reader,", 0) == 0);
    // One line per item plus the column heading: 13 items give 14 line ends.
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), static_cast<long>(export_test::kItems.size() + 1));
    QVERIFY(m_dialogs.errors.isEmpty());
    // Hiding was on by default.
    QVERIFY(text.find("31 39 37 33 30") == std::string::npos);
}

void ExportGuiTest::askedBeforeAFileIsReplaced()
{
    const QString out = m_dir.filePath(QStringLiteral("there.pcapng"));
    QFile f(out);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    // The refusal comes first, so the file is still there to be asked about in the second round.
    for (const bool replace : {false, true}) {
        CExportDialog d(nullptr, 0, m_dir.path());
        d.PathEdit()->setText(out);
        // Shown without exec, so control returns to the test after the click, once the question
        // box has closed.
        d.show();
        bool asked = false;
        WhenModal<QMessageBox>([&](QMessageBox* box) {
            asked = true;
            box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        d.Buttons()->button(QDialogButtonBox::Ok)->click();
        QVERIFY(asked);
        QCOMPARE(d.result(), replace ? int(QDialog::Accepted) : int(QDialog::Rejected));
        // Rejected is also the result of a dialog that has not finished, so only visibility tells
        // that a "No" leaves it open.
        QCOMPARE(d.isVisible(), !replace);
    }
}

void ExportGuiTest::failureIsShownAndLeavesNoFile()
{
    auto f = MakeFrame(true);
    f->show();
    // The folder "missing" is never created, so the output cannot be opened.
    const QString out = m_dir.filePath(QStringLiteral("missing/x.jsonl"));
    WhenModal<CExportDialog>([&](CExportDialog* d) {
        d->PathEdit()->setText(out);
        d->Buttons()->button(QDialogButtonBox::Ok)->click();
    });
    f->RunCommand(ID_FILE_EXPORT);
    QCOMPARE(m_dialogs.errors.size(), 1);
    QVERIFY(m_dialogs.errors.front().contains(QStringLiteral("x.")));
    QVERIFY(!QFile::exists(out));
    // The commands are enabled again.
    f->UpdateCommandUI();
    QVERIFY(f->Action(ID_FILE_EXPORT)->isEnabled());
    QVERIFY(f->Action(ID_FILE_OPEN)->isEnabled());
}

void ExportGuiTest::runsBesideTheEventLoopAndCancels()
{
    auto f = MakeFrame(false);
    f->show();
    // 200000 items of 263 command bytes come to about 52 MB, enough work for the export to be
    // still running when the cancel arrives.
    AddItems(*m_doc, 200000, true);
    QCOMPARE(f->CmdList()->RowCount(), 200000);
    // Timers keep firing while the export runs.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    CExportChoice c;
    c.Format = EExportFormat::Text;
    c.Path = m_dir.filePath(QStringLiteral("big.txt"));
    bool sawProgress = false;
    WhenModal<QProgressDialog>([&](QProgressDialog* p) {
        sawProgress = true;
        QVERIFY(p->windowModality() == Qt::WindowModal);
        QPushButton* button = p->findChild<QPushButton*>();
        QVERIFY(button != nullptr);
        // Cancel once the window's timers have run a few times meanwhile.
        auto* later = new QTimer(p);
        // This lambda outlives the callback around it, so button and later are captured by value;
        // only ticks, a local of the test, is taken by reference. As a child of the progress
        // dialog, the timer dies with it.
        connect(later, &QTimer::timeout, [&ticks, button, later] {
            if (ticks >= 5) {
                later->stop();
                button->click();
            }
        });
        later->start(5);
    });
    // Blocks until the export ends, but keeps events going meanwhile; the tick count and the
    // cancel click both rely on that.
    const CExportResult r = RunExport(f.get(), *m_doc, *f->CmdList(), c, 0);
    QVERIFY(sawProgress);
    QCOMPARE(r.Code, kExportCancelled);
    QVERIFY(ticks >= 5);
    QVERIFY(!QFile::exists(c.Path));
    // Looks for any name containing "big", hidden files included, so a partial file left under a
    // related name fails the test too.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("big")).size(), 0);
}

QTEST_MAIN(ExportGuiTest)
#include "test_export_gui.moc"
