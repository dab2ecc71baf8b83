// The File commands through the window (dialogs answered through the seam),
// the enable rules of every command in each state, and the Edit commands on
// the real Qt clipboard.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <deque>

#include "engine/VarnoltDoc.h"
#include "files/gui/FileDialogs.h"
#include "readers/gui/DeviceView.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/ErrorListView.h"

namespace {

class ScriptedDialogs : public IFileDialogs {
public:
    std::deque<QString> answers;  // a null string cancels the dialog
    QStringList errors;
    int asked = 0;
    std::optional<QString> Next()
    {
        ++asked;
        if (answers.empty())
            return std::nullopt;
        const QString a = answers.front();
        answers.pop_front();
        if (a.isNull())
            return std::nullopt;
        return std::optional<QString>(a);
    }
    std::optional<QString> AskOpenPath(QWidget*) override { return Next(); }
    std::optional<QString> AskSavePath(QWidget*) override { return Next(); }
    void ShowFileError(QWidget*, const QString& text) override { errors << text; }
};

// A live reader list whose flags the test sets.
class FakeSystemReaders : public IReader {
public:
    std::vector<ReaderInfo> list;
    void Refresh() override
    {
        for (auto& r : list)
            r.Removed = 0;
    }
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
    bool AnyRemoved() const override
    {
        for (const auto& r : list)
            if (r.Removed)
                return true;
        return false;
    }
    int Remove(int32_t) override { return kReaderNotOffered; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 1; }
};

void AddItems(CVarnoltDoc& doc, int n, uint32_t firstId = 0)
{
    for (int i = 0; i < n; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = firstId + static_cast<uint32_t>(i);
        it->CmdId = 0x00310014;
        const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, static_cast<uint8_t>(i), 0x04};
        const uint8_t out[] = {1, 2, 3, 4, 0x90, 0x00};
        it->SetDataIn(in, sizeof in);
        it->SetDataOut(out, sizeof out);
        it->Status = 0;
        it->TimeInsert = LocalTime{2026, 12, 5, 18, 10, 20, 30, static_cast<uint16_t>(i)};
        doc.AppendItem(std::move(it));
    }
    // The rows reach the view on the event loop's next turn.
    QCoreApplication::processEvents();
}

}  // namespace

class CommandsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void enableRules();
    void fileNewShowsHistory();
    void saveOpenRoundTrip();
    void openRulesAndFailures();
    void saveAsAndRecentFiles();
    void editOnQtClipboard();
    void editRoutedToFocusedDetailView();

private:
    void MakeDoc(bool withReader);
    std::unique_ptr<CMainFrame> MakeFrame();
    bool Enabled(CMainFrame& f, int id) { return f.Action(id)->isEnabled(); }

    QTemporaryDir m_dir;
    ScriptedDialogs m_dialogs;
    FakeSystemReaders* m_readers = nullptr;
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
};

void CommandsTest::init()
{
    m_dialogs = ScriptedDialogs();
    // Each test starts without recent files (File Open adds to them).
    QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
    MakeDoc(true);
}

void CommandsTest::cleanup()
{
    m_doc.reset();
    m_dispatcher.reset();
}

void CommandsTest::MakeDoc(bool withReader)
{
    m_doc.reset();
    auto readers = std::make_unique<FakeSystemReaders>();
    if (withReader)
        readers->list.push_back(ReaderInfo{std::string("Virtual Reader 0"), std::string("Virtual Reader"),
                                           std::string("Quenwick"), std::string("ROOT\\SMARTCARDREADER\\0000"),
                                           std::string("vreader"), 0, 0, 0});
    m_readers = readers.get();
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(std::move(readers), m_dispatcher.get());
}

std::unique_ptr<CMainFrame> CommandsTest::MakeFrame()
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    auto f = std::make_unique<CMainFrame>(*m_doc, o);
    f->UpdateCommandUI();
    return f;
}

void CommandsTest::enableRules()
{
    auto f = MakeFrame();
    f->show();
    QApplication::clipboard()->clear();
    struct State {
        const char* name;
        std::function<void()> setUp;
        // New/Open, Save/Save As, Print/Preview, Copy/Cut, Undo, Start, Stop
        bool newOpen, save, print, copy, undo, start, stop;
    };
    const State states[] = {
        {"idle, empty", [] {}, true, false, false, false, false, true, false},
        {"idle, complete trace, row selected",
         [&] {
             AddItems(*m_doc, 3);
             m_doc->CanSave = m_doc->CanPrint = 1;
             f->CmdList()->selectRow(1);
         },
         true, true, true, true, false, true, false},
        {"after a Cut", [&] { m_doc->CanUndo = 1; }, true, true, true, true, true, true, false},
        {"recording",
         [&] {
             m_readers->list[0].Monitored = 1;
             m_doc->CanSave = m_doc->CanPrint = 0;
         },
         false, false, false, false, false, false, true},
        {"after the monitored reader was removed",
         [&] {
             m_readers->list[0].Monitored = 0;
             m_readers->list[0].Removed = 1;
         },
         true, false, false, false, false, false, false},
        {"trace file open",
         [&] {
             m_readers->list[0].Removed = 0;
             m_doc->MakeFileReadersActive();
             m_doc->CanSave = m_doc->CanPrint = 1;
         },
         // Start goes back to this machine's readers (as New would).
         true, true, true, true, true, true, false},
    };
    for (const State& s : states) {
        s.setUp();
        f->UpdateCommandUI();
        const QByteArray n(s.name);
        QVERIFY2(Enabled(*f, ID_FILE_NEW) == s.newOpen, n);
        QVERIFY2(Enabled(*f, ID_FILE_OPEN) == s.newOpen, n);
        QVERIFY2(Enabled(*f, ID_FILE_SAVE) == s.save, n);
        QVERIFY2(Enabled(*f, ID_FILE_SAVE_AS) == s.save, n);
        QVERIFY2(Enabled(*f, ID_FILE_PRINT) == s.print, n);
        QVERIFY2(Enabled(*f, ID_FILE_PRINT_PREVIEW) == s.print, n);
        QVERIFY2(Enabled(*f, ID_EDIT_COPY) == s.copy, n);
        QVERIFY2(Enabled(*f, ID_EDIT_CUT) == s.copy, n);
        QVERIFY2(Enabled(*f, ID_EDIT_UNDO) == s.undo, n);
        QVERIFY2(Enabled(*f, ID_MONITOR_START) == s.start, n);
        QVERIFY2(Enabled(*f, ID_MONITOR_STOP) == s.stop, n);
        QVERIFY2(!Enabled(*f, ID_EDIT_PASTE), n);  // the clipboard is empty
        QVERIFY2(!Enabled(*f, ID_HELP_HELP), n);
        QVERIFY2(Enabled(*f, ID_APP_ABOUT) && Enabled(*f, ID_APP_EXIT) && Enabled(*f, ID_FILE_PRINT_SETUP), n);
    }
    // Paste follows the clipboard's text, also during a recording.
    m_doc->MakeSystemReadersActive();
    m_readers->list[0].Monitored = 1;
    QApplication::clipboard()->setText(QStringLiteral("anything"));
    f->UpdateCommandUI();
    QVERIFY(Enabled(*f, ID_EDIT_PASTE));
    m_readers->list[0].Monitored = 0;
    // A disabled command does nothing even when triggered directly.
    m_doc->CanSave = 0;
    m_dialogs.asked = 0;
    f->RunCommand(ID_FILE_SAVE);
    QCOMPARE(m_dialogs.asked, 0);
}

void CommandsTest::fileNewShowsHistory()
{
    auto f = MakeFrame();
    AddItems(*m_doc, 2);
    m_doc->AddMessage("a line");
    f->TabWnd()->SelectTab(2);
    f->RunCommand(ID_FILE_NEW);
    QCOMPARE(f->TabWnd()->GetActiveTab(), 0);
    QCOMPARE(f->CmdList()->RowCount(), 0);
    QCOMPARE(f->MessageLog()->RowCount(), 0);
    QCOMPARE(m_doc->GetItemCount(), size_t(0));
    // The reader tree shows the system list with its first reader selected.
    QCOMPARE(f->DeviceView()->topLevelItemCount(), 1);
    QCOMPARE(f->DeviceView()->GetSelectedReader(), 0);
}

void CommandsTest::saveOpenRoundTrip()
{
    auto f = MakeFrame();
    f->show();
    m_doc->AddMessage("Start monitor was done");
    AddItems(*m_doc, 5);
    m_doc->AddMessage("Stop monitor");
    m_doc->CanSave = m_doc->CanPrint = 1;
    f->UpdateCommandUI();

    // Typed without an extension: ".qtr" is added by the dialog.
    const QString typed = m_dir.filePath(QStringLiteral("round"));
    const QString path = WithDefaultExtension(typed, QStringLiteral("qtr"));
    QCOMPARE(path, typed + QStringLiteral(".qtr"));
    m_dialogs.answers = {path};
    f->RunCommand(ID_FILE_SAVE);
    QVERIFY(QFile::exists(path));
    QVERIFY(m_dialogs.errors.isEmpty());

    f->RunCommand(ID_FILE_NEW);
    QCOMPARE(f->CmdList()->RowCount(), 0);
    m_dialogs.answers = {path};
    f->RunCommand(ID_FILE_OPEN);
    QVERIFY(m_dialogs.errors.isEmpty());
    QCOMPARE(f->CmdList()->RowCount(), 5);
    QCOMPARE(f->MessageLog()->RowCount(), 2);
    QCOMPARE(f->MessageLog()->CellText(0, 1), QStringLiteral("Start monitor was done"));
    for (int r = 0; r < 5; ++r) {
        const CTraceItem* it = f->CmdList()->RowItem(r);
        QCOMPARE(it->ItemId, static_cast<uint32_t>(r));
        QCOMPARE(it->TimeInsert.wMilliseconds, static_cast<uint16_t>(r));
        QCOMPARE(it->DataOutLen, 6u);
    }
    // The file's readers are active now; Start (back to this machine's
    // readers), Save and Print are on.
    QCOMPARE(m_doc->GetReaders()->IsLive(), 0);
    QCOMPARE(f->DeviceView()->topLevelItemCount(), 1);
    QVERIFY(Enabled(*f, ID_MONITOR_START));
    QVERIFY(Enabled(*f, ID_FILE_SAVE));
    QVERIFY(Enabled(*f, ID_FILE_PRINT));
    // New makes the system list active again.
    f->RunCommand(ID_FILE_NEW);
    QCOMPARE(m_doc->GetReaders()->IsLive(), 1);
    QVERIFY(Enabled(*f, ID_MONITOR_START));
}

void CommandsTest::openRulesAndFailures()
{
    auto f = MakeFrame();
    AddItems(*m_doc, 40);
    m_doc->CanSave = m_doc->CanPrint = 1;
    const QString good = m_dir.filePath(QStringLiteral("good.qtr"));
    m_dialogs.answers = {good};
    f->RunCommand(ID_FILE_SAVE);
    QFile g(good);
    QVERIFY(g.open(QIODevice::ReadOnly));
    const QByteArray bytes = g.readAll();
    g.close();

    // Cancel, a path of 4 characters: nothing changes, no message.
    const QString quiet[] = {QString(), QStringLiteral("/a.q")};
    for (const auto& answer : quiet) {
        m_dialogs.answers = {answer};
        f->RunCommand(ID_FILE_OPEN);
        QCOMPARE(f->CmdList()->RowCount(), 40);
        QVERIFY(m_dialogs.errors.isEmpty());
    }
    // A missing file: the trace stays and the message says why.
    const QString missing = m_dir.filePath(QStringLiteral("missing.qtr"));
    m_dialogs.answers = {missing};
    f->RunCommand(ID_FILE_OPEN);
    QCOMPARE(f->CmdList()->RowCount(), 40);
    QCOMPARE(m_dialogs.errors, QStringList{QStringLiteral("%1 was not found.").arg(missing)});
    m_dialogs.errors.clear();

    // A file cut off inside its items: the message box, the items before the
    // cut are listed, Save stays off.
    const QString cut = m_dir.filePath(QStringLiteral("cut.qtr"));
    QFile c(cut);
    QVERIFY(c.open(QIODevice::WriteOnly));
    c.write(bytes.left(bytes.size() / 2));
    c.close();
    m_dialogs.answers = {cut};
    f->RunCommand(ID_FILE_OPEN);
    QCOMPARE(m_dialogs.errors.size(), 1);
    QCOMPARE(m_dialogs.errors[0], QStringLiteral("An attempt was made to access an unnamed file past its end."));
    QVERIFY(f->CmdList()->RowCount() > 0);
    QVERIFY(f->CmdList()->RowCount() < 40);
    QVERIFY(!Enabled(*f, ID_FILE_SAVE));
    QVERIFY(!Enabled(*f, ID_FILE_PRINT));

    // An unknown version: the trace stays, the message names the version.
    const QString v151 = m_dir.filePath(QStringLiteral("v151.qtr"));
    QFile v(v151);
    QVERIFY(v.open(QIODevice::WriteOnly));
    QByteArray b = bytes;
    b[0] = char(151);
    b[1] = b[2] = b[3] = 0;
    v.write(b);
    v.close();
    m_dialogs.errors.clear();
    m_dialogs.answers = {v151};
    const int before = f->CmdList()->RowCount();
    f->RunCommand(ID_FILE_OPEN);
    QCOMPARE(m_dialogs.errors,
             QStringList{QDir::toNativeSeparators(v151) + QStringLiteral(": unsupported trace file version 151")});
    QCOMPARE(f->CmdList()->RowCount(), before);
    m_dialogs.errors.clear();

    // Saving where no file can be created ends quietly.
    AddItems(*m_doc, 1);
    m_doc->CanSave = 1;
    m_dialogs.answers = {m_dir.filePath(QStringLiteral("no/such/dir/x.qtr"))};
    f->RunCommand(ID_FILE_SAVE);
    QVERIFY(m_dialogs.errors.isEmpty());
}

void CommandsTest::saveAsAndRecentFiles()
{
    auto f = MakeFrame();
    AddItems(*m_doc, 2);
    m_doc->CanSave = m_doc->CanPrint = 1;
    f->UpdateCommandUI();
    // Save does not touch the recent files; Save As saves the same way and does.
    const QString a = m_dir.filePath(QStringLiteral("a.qtr"));
    m_dialogs.answers = {a};
    f->RunCommand(ID_FILE_SAVE);
    QVERIFY(f->RecentFiles().isEmpty());
    QStringList saved;
    for (const char* n : {"b.qtr", "c.qtr", "d.qtr", "e.qtr", "f.qtr"}) {
        const QString p = m_dir.filePath(QString::fromLatin1(n));
        m_dialogs.answers = {p};
        f->RunCommand(ID_FILE_SAVE_AS);
        QVERIFY(QFile::exists(p));
        saved.prepend(p);
    }
    QCOMPARE(f->RecentFiles(), saved.mid(0, 4));
    QVERIFY(!f->Action(ID_FILE_MRU_FILE1)->isVisible());
    // The list lasts from one run to the next.
    f.reset();
    auto g = MakeFrame();
    QCOMPARE(g->RecentFiles(), saved.mid(0, 4));
    // An entry opens its file as File Open does.
    g->RunCommand(ID_FILE_NEW);
    g->UpdateCommandUI();
    g->RunCommand(ID_FILE_MRU_FILE1 + 2);
    QCOMPARE(g->CmdList()->RowCount(), 2);
    QCOMPARE(g->RecentFiles().front(), saved[2]);
    // Opening a file by name (the command line) works the same way and puts
    // it on the list.
    g->RunCommand(ID_FILE_NEW);
    QVERIFY(g->OpenDocumentFile(a));
    QCOMPARE(g->CmdList()->RowCount(), 2);
    QCOMPARE(g->RecentFiles().front(), QFileInfo(a).absoluteFilePath());
    QVERIFY(!g->OpenDocumentFile(m_dir.filePath(QStringLiteral("missing.qtr"))));
    QCOMPARE(g->RecentFiles().front(), QFileInfo(a).absoluteFilePath());
}

void CommandsTest::editOnQtClipboard()
{
    auto f = MakeFrame();
    f->show();
    AddItems(*m_doc, 5);
    m_doc->CanSave = m_doc->CanPrint = 1;
    QClipboard* cb = QApplication::clipboard();
    cb->clear();

    // Copy rows 1 and 3: XML text on the clipboard, the trace unchanged.
    f->CmdList()->clearSelection();
    for (int r : {1, 3})
        f->CmdList()->selectionModel()->select(f->CmdList()->model()->index(r, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    f->CmdList()->setFocus();
    f->UpdateCommandUI();
    QVERIFY(Enabled(*f, ID_EDIT_COPY));
    f->RunCommand(ID_EDIT_COPY);
    const QString text = cb->text();
    QVERIFY2(text.contains(QStringLiteral("ListCmd")), qPrintable(text));
    QCOMPARE(text.count(QStringLiteral("<DataInfo")), 2);
    QCOMPARE(m_doc->GetItemCount(), size_t(5));

    // Cut them: three rows stay with their numbers; Undo brings the two back.
    f->RunCommand(ID_EDIT_CUT);
    QCOMPARE(f->CmdList()->RowCount(), 3);
    QCOMPARE(f->CmdList()->RowItem(1)->ItemId, 2u);
    f->UpdateCommandUI();
    QVERIFY(Enabled(*f, ID_EDIT_UNDO));
    QVERIFY(Enabled(*f, ID_EDIT_PASTE));
    f->RunCommand(ID_EDIT_UNDO);
    QCOMPARE(f->CmdList()->RowCount(), 5);
    for (int r = 0; r < 5; ++r)
        QCOMPARE(f->CmdList()->RowItem(r)->ItemId, static_cast<uint32_t>(r));
    QVERIFY(cb->mimeData() == nullptr || !cb->mimeData()->hasText());
    f->UpdateCommandUI();
    QVERIFY(!Enabled(*f, ID_EDIT_PASTE));
    QVERIFY(!Enabled(*f, ID_EDIT_UNDO));

    // Text of another program pastes nothing and is consumed.
    cb->setText(QStringLiteral("hello from elsewhere"));
    f->UpdateCommandUI();
    QVERIFY(Enabled(*f, ID_EDIT_PASTE));
    f->RunCommand(ID_EDIT_PASTE);
    QCOMPARE(f->CmdList()->RowCount(), 5);
    QVERIFY(cb->mimeData() == nullptr || !cb->mimeData()->hasText());
}

void CommandsTest::editRoutedToFocusedDetailView()
{
    auto f = MakeFrame();
    f->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.get()));
    AddItems(*m_doc, 3);
    m_doc->CanSave = m_doc->CanPrint = 1;
    f->CmdList()->selectRow(0);
    QCOMPARE(f->TabWnd()->GetActiveTab(), 1);
    CCmdEditView* cmd = f->DetailView(4);
    // The Command tab got the focus, but the list stays the active view
    // until the user clicks into the detail view.
    QCOMPARE(f->ActiveView(), static_cast<QWidget*>(f->CmdList()));
    QTest::mouseClick(cmd->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(f->ActiveView(), static_cast<QWidget*>(cmd));
    cmd->selectAll();
    QClipboard* cb = QApplication::clipboard();
    cb->clear();
    f->UpdateCommandUI();
    QVERIFY(Enabled(*f, ID_EDIT_COPY));
    QVERIFY(!Enabled(*f, ID_EDIT_UNDO));
    f->RunCommand(ID_EDIT_COPY);
    QCOMPARE(cb->text(), cmd->toPlainText());
    QVERIFY(cb->text().startsWith(QStringLiteral("Command: 00310014")));
    // Cut and Paste leave the read-only text and the trace as they are.
    const QString before = cmd->toPlainText();
    f->RunCommand(ID_EDIT_CUT);
    f->RunCommand(ID_EDIT_PASTE);
    QCOMPARE(cmd->toPlainText(), before);
    QCOMPARE(f->CmdList()->RowCount(), 3);
    QCOMPARE(cb->text(), before);  // the detail view's Paste does not consume it
    // Back on the list, Copy copies trace items again.
    f->RunCommand(ID_PREV_PANE);  // Shift+F6: from the detail view back to the list
    QCOMPARE(f->ActiveView(), static_cast<QWidget*>(f->CmdList()));
    f->RunCommand(ID_EDIT_COPY);
    QVERIFY(cb->text().contains(QStringLiteral("ListCmd")));
}

QTEST_MAIN(CommandsTest)
#include "test_commands.moc"
