// Nothing lost: the "Save the trace?" question on the real message box before
// closing the window, File New, File Open and Monitor Start throw away
// unsaved items, each of its answers; Print Setup's printer used by Print and
// Print Preview; the column widths of a whole file opened at once against the
// same rows added one by one.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <deque>
#include <functional>

#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
#include "files/gui/FileDialogs.h"
#include "protocol.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/SaveQuestion.h"
#include "views/CmdListView.h"

namespace {

class ScriptedDialogs : public IFileDialogs {
public:
    // One queue serves both the open and the save dialog, so answers must be pushed in the order
    // in which the dialogs will come up.
    std::deque<QString> answers;  // a null string cancels the dialog
    QStringList asked;            // "open" / "save", in order
    // The call is noted before the queue is looked at, so a cancelled dialog still shows in the
    // record. An empty queue acts like a cancel, which means an unexpected dialog cannot block the
    // test.
    std::optional<QString> Next(const char* kind)
    {
        asked << QString::fromLatin1(kind);
        if (answers.empty())
            return std::nullopt;
        const QString a = answers.front();
        answers.pop_front();
        return a.isNull() ? std::nullopt : std::optional<QString>(a);
    }
    std::optional<QString> AskOpenPath(QWidget*) override { return Next("open"); }
    std::optional<QString> AskSavePath(QWidget*) override { return Next("save"); }
    // Does nothing, so that a file error cannot bring up a box of its own.
    void ShowFileError(QWidget*, const QString&) override {}
};

// A live reader list with one reader, so that Monitor Start is offered.
class OneReader : public IReader {
public:
    ReaderInfo reader{std::string("Virtual Reader 0"),
                      std::string("Virtual Reader"),
                      std::string("Quenwick"),
                      std::string("ROOT\\SMARTCARDREADER\\0000"),
                      std::string("vreader"),
                      0,
                      0,
                      0};
    void Refresh() override {}
    unsigned GetCount() const override { return 1; }
    // The cast hands out the stored reader itself, so a caller's change to Monitored is seen by
    // AnyMonitored. Any index but 0 gives null.
    ReaderInfo* GetAt(unsigned i) const override { return i == 0 ? const_cast<ReaderInfo*>(&reader) : nullptr; }
    bool AnyMonitored() const override { return reader.Monitored != 0; }
    bool AnyRemoved() const override { return false; }
    // The list is fixed: removing and adding are both refused.
    int Remove(int32_t) override { return kReaderNotOffered; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 1; }
};

// Answers every modal dialog that comes up while it lives, on the event loop
// of that dialog.
class ModalAnswerer {
public:
    // Must be created before the command that opens a dialog, because that call does not return
    // until the dialog is closed. Meanwhile the dialog's own event loop keeps the timer running,
    // and the timer calls the answer function.
    explicit ModalAnswerer(std::function<void(QWidget*)> answer) : m_answer(std::move(answer))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            // A dialog may stay active over several ticks, so one that has been answered already
            // is skipped.
            if (w == nullptr || w == m_last)
                return;
            // Remembered before the answer runs, so that a tick arriving while the answer
            // processes events does not answer the same dialog twice.
            m_last = w;
            ++count;
            m_answer(w);
        });
        m_timer.start(10);
    }
    // How often a new modal dialog came up; 0 proves that nothing was asked.
    int count = 0;

private:
    std::function<void(QWidget*)> m_answer;
    QTimer m_timer;
    // A QPointer turns null when its dialog is destroyed. With a plain pointer, a later dialog
    // created at the same address would be taken for the old one and left unanswered.
    QPointer<QWidget> m_last;
};

// Builds one record and passes its ownership to the caller, with its length in the second
// argument. The low byte of i goes into the input data, so records differ from each other up to
// 256 of them.
std::unique_ptr<uint8_t[]> Record(uint32_t i, uint32_t& length)
{
    const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, static_cast<uint8_t>(i), 0x02};
    const uint8_t out[] = {2, 0, 0, 0, 8, 0, 0, 0, 0xAA, 0xBB, 0x90, 0x00};
    // The size needed is asked for first, the buffer is allocated to fit, and only then is the
    // record written into it.
    const size_t n = qw_record_size(sizeof in, sizeof out);
    auto rec = std::make_unique<uint8_t[]>(n);
    length = static_cast<uint32_t>(qw_build_record(rec.get(), n, 0x00310014u, 0, in, sizeof in, out, sizeof out, 0));
    return rec;
}

// Reads the file into a document of its own, leaving the tested one alone. A file that cannot be
// read gives -1, which is distinct from the 0 of an empty trace.
int ItemsIn(const QString& path)
{
    CVarnoltDoc doc;
    return FileCommands::Open(doc, path.toStdString()).Ok() ? static_cast<int>(doc.GetItemCount()) : -1;
}

}  // namespace

class UnsavedTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void saveQuestion_data();
    void saveQuestion();
    void noQuestionWithNothingToLose();
    void printSetupKeptForPrintAndPreview();
    void openFitsLikeRowByRow();

private:
    std::unique_ptr<CMainFrame> MakeFrame();
    // n items taken in by the intake, as during a recording that stopped.
    void RecordItems(int n);
    QString WriteTrace(const QString& name, int items);

    QTemporaryDir m_dir;
    // Frames get a plain pointer to this, so it has to outlive them; init only assigns a new value
    // and the address stays the same.
    ScriptedDialogs m_dialogs;
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
};

void UnsavedTest::init()
{
    m_dialogs = ScriptedDialogs();
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(std::make_unique<OneReader>(), m_dispatcher.get());
}

// The document was given a raw pointer to the dispatcher, so it is destroyed first. The frames are
// locals of the tests and are already gone by now.
void UnsavedTest::cleanup()
{
    m_doc.reset();
    m_dispatcher.reset();
}

std::unique_ptr<CMainFrame> UnsavedTest::MakeFrame()
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    auto f = std::make_unique<CMainFrame>(*m_doc, o);
    f->show();
    // Brings the actions' state into line with the document before a test runs its first command.
    f->UpdateCommandUI();
    return f;
}

void UnsavedTest::RecordItems(int n)
{
    for (int i = 0; i < n; ++i) {
        uint32_t len = 0;
        auto rec = Record(static_cast<uint32_t>(i), len);
        m_doc->AddRecord(std::move(rec), len);
    }
    m_doc->WriteStopSummary();  // as Stop does: Save and Print offered
    // Lets work queued on the event loop finish, so callers can check item and row counts straight
    // away.
    QCoreApplication::processEvents();
}

// Uses a separate document, so making a file neither fills m_doc nor marks it modified. Returns a
// null string if writing fails.
QString UnsavedTest::WriteTrace(const QString& name, int items)
{
    CVarnoltDoc doc;
    for (int i = 0; i < items; ++i) {
        uint32_t len = 0;
        auto rec = Record(static_cast<uint32_t>(i), len);
        doc.AddRecord(std::move(rec), len);
    }
    const QString path = m_dir.filePath(name);
    if (!WriteTraceFile(doc, path.toStdString()).Ok())
        return QString();
    return path;
}

void UnsavedTest::saveQuestion_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");  // Save, Discard, Cancel, or Save with its dialog cancelled
    // Four commands times four answers give 16 rows, named for example "open SaveCancelled".
    for (const char* command : {"close", "new", "open", "start"})
        for (const char* answer : {"Save", "Discard", "Cancel", "SaveCancelled"})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(command, answer)))
                << QString::fromLatin1(command) << QString::fromLatin1(answer);
}

void UnsavedTest::saveQuestion()
{
    QFETCH(QString, command);
    QFETCH(QString, answer);
    const QString other = WriteTrace(QStringLiteral("other.qtr"), 1);
    QVERIFY(!other.isEmpty());
    // The directory is shared by all rows, so each row has its own file name; otherwise a file
    // left by an earlier row would spoil the check for its existence.
    const QString saved = m_dir.filePath(QStringLiteral("saved-%1-%2.qtr").arg(command, answer));
    auto f = MakeFrame();
    RecordItems(3);
    QVERIFY(m_doc->IsModified());

    // The open dialog's path goes into the queue first because that dialog is asked before the
    // question, and the save dialog only after it. For "open Save" the queue is the other file,
    // then the saved one.
    if (command == QLatin1String("open"))
        m_dialogs.answers.push_back(other);
    if (answer == QLatin1String("Save"))
        m_dialogs.answers.push_back(saved);
    else if (answer == QLatin1String("SaveCancelled"))
        m_dialogs.answers.push_back(QString());

    QString text;
    QStringList buttons;
    ModalAnswerer answerer([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box != nullptr);
        text = box->text();
        // The "&" marking a button's shortcut letter is dropped, so that only the words are
        // compared.
        for (QAbstractButton* b : box->buttons())
            buttons << b->text().remove(QLatin1Char('&'));
        QVERIFY(box->defaultButton() == box->button(QMessageBox::Save));
        // SaveCancelled falls through to the Save button as well; what sets it apart is the null
        // path waiting in the queue for the save dialog.
        const QMessageBox::StandardButton which = answer == QLatin1String("Discard")  ? QMessageBox::Discard
                                                  : answer == QLatin1String("Cancel") ? QMessageBox::Cancel
                                                                                      : QMessageBox::Save;
        QTest::mouseClick(box->button(which), Qt::LeftButton);
    });
    bool closed = false;
    if (command == QLatin1String("close"))
        closed = f->close();
    else if (command == QLatin1String("new"))
        f->RunCommand(ID_FILE_NEW);
    else if (command == QLatin1String("open"))
        f->RunCommand(ID_FILE_OPEN);
    else
        f->RunCommand(ID_MONITOR_START);

    // Exactly one modal dialog: the file dialogs are scripted and never appear as widgets.
    QCOMPARE(answerer.count, 1);
    QCOMPARE(text, QStringLiteral("Save the trace?"));
    // Button order differs between platform styles, so the texts are sorted before they are
    // compared.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Cancel", "Discard", "Save"}));

    // A cancelled save dialog counts like Cancel: the command must not go ahead, or the items
    // would be lost after all.
    const bool goesOn = answer == QLatin1String("Save") || answer == QLatin1String("Discard");
    // Saved only when told to, with the whole trace.
    QCOMPARE(QFile::exists(saved), answer == QLatin1String("Save"));
    if (answer == QLatin1String("Save"))
        QCOMPARE(ItemsIn(saved), 3);
    if (!goesOn) {
        // Everything as it was.
        QCOMPARE(m_doc->GetItemCount(), size_t(3));
        QVERIFY(m_doc->IsModified());
        QCOMPARE(m_doc->CanSave, 1u);
        QCOMPARE(f->CmdList()->RowCount(), 3);
        QVERIFY(f->isVisible());
        QVERIFY(!closed);
        // The reader list in use must still be the system's own.
        QCOMPARE(m_doc->GetReaders(), m_doc->GetSystemReaders());
        return;
    }
    if (command == QLatin1String("close")) {
        QVERIFY(closed);
        QVERIFY(!f->isVisible());
        QCOMPARE(m_doc->GetItemCount(), size_t(0));
    } else if (command == QLatin1String("open")) {
        // The other file holds one item and the recording three, so a count of 1 shows that the
        // contents were replaced, neither kept nor added to.
        QCOMPARE(m_doc->GetItemCount(), size_t(1));  // the other file
        QVERIFY(!m_doc->IsModified());
    } else {
        QCOMPARE(m_doc->GetItemCount(), size_t(0));  // a new trace
    }
    // The open dialog comes before the question, the save dialog after it.
    if (command == QLatin1String("open"))
        QCOMPARE(m_dialogs.asked.first(), QStringLiteral("open"));
    // Cancel and SaveCancelled have returned above, so this compares the two answers that go on:
    // Save must ask for a path and Discard must not.
    QCOMPARE(m_dialogs.asked.contains(QStringLiteral("save")), answer == QLatin1String("Save"));
}

void UnsavedTest::noQuestionWithNothingToLose()
{
    const QString other = WriteTrace(QStringLiteral("quiet.qtr"), 2);
    auto f = MakeFrame();
    // No question is expected here, but should one come up, Cancel closes it, so the test fails on
    // the count instead of waiting forever.
    ModalAnswerer answerer([](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
    });
    // Empty trace.
    f->RunCommand(ID_FILE_NEW);
    QCOMPARE(answerer.count, 0);
    // Just opened.
    m_dialogs.answers = {other, other};
    f->RunCommand(ID_FILE_OPEN);
    QCOMPARE(m_doc->GetItemCount(), size_t(2));
    f->RunCommand(ID_FILE_OPEN);
    QCOMPARE(answerer.count, 0);
    // Recorded, then saved.
    f->RunCommand(ID_FILE_NEW);
    RecordItems(2);
    m_dialogs.answers = {m_dir.filePath(QStringLiteral("once.qtr"))};
    f->RunCommand(ID_FILE_SAVE);
    QVERIFY(!m_doc->IsModified());
    f->RunCommand(ID_MONITOR_START);
    QCOMPARE(answerer.count, 0);
    // Everything cut away: nothing is left to lose.
    RecordItems(2);
    // Cutting every row empties the document, so closing must succeed silently although the items
    // were never saved.
    f->CmdList()->selectAll();
    f->RunCommand(ID_EDIT_CUT);
    QCOMPARE(m_doc->GetItemCount(), size_t(0));
    QVERIFY(f->close());
    QCOMPARE(answerer.count, 0);
}

void UnsavedTest::printSetupKeptForPrintAndPreview()
{
    auto f = MakeFrame();
    RecordItems(2);
    const QString pdf = m_dir.filePath(QStringLiteral("setup.pdf"));
    // Output goes to a PDF file, so any real printing would leave that file behind; its absence is
    // the proof that nothing was printed.
    f->SetupPrinter().setOutputFormat(QPrinter::PdfFormat);
    f->SetupPrinter().setOutputFileName(pdf);

    // Print Setup: its button says "OK"; the copies chosen there stay.
    QString okText;
    {
        // Each answerer lives in its own block. It is gone before the next one starts, so every
        // count begins at 0 and two timers never compete for one dialog.
        ModalAnswerer answerer([&](QWidget* w) {
            auto* dlg = qobject_cast<QPrintDialog*>(w);
            QVERIFY(dlg != nullptr);
            // Addresses are compared because the dialog has to work on the frame's own printer;
            // settings made on a copy would be lost when it closes.
            QCOMPARE(dlg->printer(), &f->SetupPrinter());
            auto* box = dlg->findChild<QDialogButtonBox*>();
            QVERIFY(box != nullptr);
            okText = box->button(QDialogButtonBox::Ok)->text();
            if (auto* copies = dlg->findChild<QSpinBox*>(QStringLiteral("copies")))
                copies->setValue(3);
            QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        f->RunCommand(ID_FILE_PRINT_SETUP);
        QCOMPARE(answerer.count, 1);
    }
    QCOMPARE(okText, QStringLiteral("OK"));
    QVERIFY2(!QFile::exists(pdf), "Print Setup printed");
    QCOMPARE(f->SetupPrinter().copyCount(), 3);

    // Print Preview and Print work on that printer.
    {
        ModalAnswerer answerer([&](QWidget* w) {
            auto* preview = qobject_cast<QPrintPreviewDialog*>(w);
            QVERIFY(preview != nullptr);
            QCOMPARE(preview->printer(), &f->SetupPrinter());
            // The 3 copies chosen in Print Setup must have reached the printer that the preview
            // uses.
            QCOMPARE(preview->printer()->copyCount(), 3);
            preview->reject();
        });
        f->RunCommand(ID_FILE_PRINT_PREVIEW);
        QCOMPARE(answerer.count, 1);
    }
    {
        ModalAnswerer answerer([&](QWidget* w) {
            auto* dlg = qobject_cast<QPrintDialog*>(w);
            QVERIFY(dlg != nullptr);
            QCOMPARE(dlg->printer(), &f->SetupPrinter());
            dlg->reject();
        });
        f->RunCommand(ID_FILE_PRINT);
        QCOMPARE(answerer.count, 1);
    }
    // The preview and the print dialog were both rejected, so there must still be no output.
    QVERIFY(!QFile::exists(pdf));
}

void UnsavedTest::openFitsLikeRowByRow()
{
    // A mix of texts of every column, some longer than any before them late
    // in the file, opened at once (in parts on the pool) and added one row at
    // a time: the same longest lengths and the same widths.
    CVarnoltDoc source;
    // The unusual rows lie far back, at 150001, 170003, 180000 and 190000, so a fit that looked
    // only at the first rows would give other widths. The timing loop below visits multiples of 3
    // only, so its long duration has to sit on such an index; 180000 is one.
    const uint32_t count = 200000;
    for (uint32_t i = 0; i < count; ++i) {
        // The input varies in content and length: every third row gets a thirteenth byte, and
        // every seventh a different command byte.
        std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, static_cast<uint8_t>(i % 7 == 0 ? 0xA4 : 0xB0), 0, 0};
        if (i % 3 == 0)
            in.push_back(static_cast<uint8_t>(i % 50));
        if (i == 150001)
            in = {0x03, 0x01, 0x01, 0x00};  // a long command code name, late
        const uint8_t out[] = {0x90, 0x00};
        // The single late code is tested before the pattern for every fifth row, so it wins at its
        // index whatever that pattern says.
        const uint32_t code = i == 170003 ? 0x0031003Cu : (i % 5 == 0 ? 0x00310008u : 0x00310014u);
        const size_t n = qw_record_size(static_cast<uint32_t>(in.size()), sizeof out);
        auto rec = std::make_unique<uint8_t[]>(n);
        const size_t len = qw_build_record(rec.get(), n, code, 0, in.data(), static_cast<uint32_t>(in.size()), out,
                                           sizeof out, i == 190000 ? 0x103u : 0u);
        source.AddRecord(std::move(rec), static_cast<uint32_t>(len));
    }
    // Some items carry timing (the "Duration" column), a long one late.
    for (uint32_t i = 0; i < count; i += 3)
        source.GetItem(i)->SetTiming(1000000 + i, i == 180000 ? 987654321u : 10 + i % 1000);
    const QString path = m_dir.filePath(QStringLiteral("fit.qtr"));
    QVERIFY(WriteTraceFile(source, path.toStdString()).Ok());

    // The first path: the frame opens the whole file at once.
    auto f = MakeFrame();
    QVERIFY(f->OpenPath(path));
    QCOMPARE(f->CmdList()->RowCount(), static_cast<int>(count));

    CQtDispatcher d;
    CVarnoltDoc doc2(nullptr, &d);
    QVERIFY(FileCommands::Open(doc2, path.toStdString()).Ok());
    // The second path: a view on its own that is fed item by item. The items belong to doc2, which
    // is declared earlier and therefore outlives the view.
    CCmdListView one(nullptr);
    one.show();
    for (size_t i = 0; i < doc2.GetItemCount(); ++i) {
        one.AddItem(doc2.GetItem(i));
        one.FlushRows();  // each row announced alone
    }
    // The model has one column more than kColumnCount, which is why the loop below runs up to and
    // including it.
    QCOMPARE(f->CmdList()->model()->columnCount(), kColumnCount + 1);
    for (int c = 0; c <= kColumnCount; ++c) {
        QCOMPARE(f->CmdList()->LongestLength(c), one.LongestLength(c));
        QCOMPARE(f->CmdList()->horizontalHeader()->sectionSize(c), one.horizontalHeader()->sectionSize(c));
    }
    // Agreement alone would also hold if both paths were wrong in the same way, so one column is
    // checked against a known text of 25 characters.
    QCOMPARE(f->CmdList()->LongestLength(3), static_cast<int>(std::strlen("Smartcard get last error.")));
}

QTEST_MAIN(UnsavedTest)
#include "test_unsaved.moc"
