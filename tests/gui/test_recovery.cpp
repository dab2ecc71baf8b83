// A recording in the window that does not end well, with real processes:
// - the window program, recording numbered quenwickd traffic, is killed with
//   SIGKILL; the next start finds its journal and asks "Recover the
//   recording of <date time>, N items?": Later keeps the journal, Recover
//   opens it as an unsaved trace with every item sent at least a second
//   before the kill, in order, and Discard removes it;
// - the disk of the journal fills during a recording: the recording stops at
//   once with a message box that says why, and the journal keeps what was
//   written before, readable.
// The questions are answered as a user does: keys to the focused widget or a
// click on a button.
#include <QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "HostProcess.h"
#include "NumberedTraffic.h"
#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "platform/posix/PosixPlatform.h"
#include "readers/SCDevice.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/VarnoltApp.h"
#include "store/TraceStore.h"
#include "views/CmdListView.h"
#include "views/ErrorListView.h"

namespace {

namespace fs = std::filesystem;
using hosttest::CNumberedTraffic;
using Clock = std::chrono::steady_clock;

// Whether the test runs in a mount namespace of its own (set up in main),
// where it may mount a small file system that fills.
bool g_privateMounts = false;

QStringList LogTexts(CErrorListView* log)
{
    QStringList out;
    for (int r = 0; r < log->RowCount(); ++r)
        out << log->CellText(r, 1);
    return out;
}

std::vector<std::string> JournalsIn(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".journal")
            found.push_back(e.path().string());
    return found;
}

// The window as the program's start makes it: a document journaling into
// folder, its frame shown.
struct Window {
    explicit Window(const std::string& folder, const QString& settings)
        : doc(MakeSystemReaderList(), &dispatcher), frame(doc, [&] {
              CMainFrame::Options o;
              o.settingsFile = settings;
              return o;
          }())
    {
        doc.SetRecordingsFolder(folder);
        doc.OnNewDocument();
        frame.show();
        frame.ApplyPaneProportions();
    }
    ~Window()
    {
        doc.SetModifiedFlag(false);  // closed without the save question
        frame.close();
    }
    CQtDispatcher dispatcher;
    CVarnoltDoc doc;
    CMainFrame frame;
};

// Answers the modal dialogs that come up while it lives: each new one is
// handed to answer once.
class CAnswerer {
public:
    explicit CAnswerer(std::function<void(QWidget*)> answer) : m_answer(std::move(answer))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w == nullptr || w == m_last || !w->isVisible())
                return;
            m_last = w;
            ++count;
            m_answer(w);
        });
        m_timer.start(10);
    }
    int count = 0;

private:
    std::function<void(QWidget*)> m_answer;
    QTimer m_timer;
    QPointer<QWidget> m_last;
};

// A key pressed as the user presses it: to the widget that has the focus in
// the dialog (the window manager activates a dialog that comes up).
void PressOnFocus(QWidget* dialog, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    dialog->activateWindow();
    QTRY_VERIFY(QApplication::focusWidget() != nullptr && dialog->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

}  // namespace

class RecoveryTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedRecordingIsOfferedAtTheNextStart();
    void fullDiskStopsTheRecordingAtOnce();

private:
    QTemporaryDir m_base;
    QString m_dir;
    QProcess m_host;
};

void RecoveryTest::initTestCase()
{
    QVERIFY(m_base.isValid());
    m_dir = m_base.filePath(QStringLiteral("host"));
    QVERIFY(StartHost(m_host, m_dir, 1));
    SetPlatform(MakePosixPlatform(m_dir.toStdString()));
}

void RecoveryTest::cleanupTestCase()
{
    SetPlatform(nullptr);
    StopHost(m_host);
}

void RecoveryTest::killedRecordingIsOfferedAtTheNextStart()
{
    const std::string state = m_base.filePath(QStringLiteral("state")).toStdString();
    const std::string folder = state + "/varnolt/recordings";

    // The window program records reader 0 (its user clicks Start) ...
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUENWICK_DIR"), m_dir);
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(state));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_base.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    window.start(QStringLiteral(WINDOW_AS_USER_PATH), QStringList{});
    QVERIFY(window.waitForStarted(10000));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += window.readAllStandardOutput()).contains("recording\n"), 30000);

    // ... numbered transmits flow for a while, and the window is killed.
    CNumberedTraffic traffic(m_dir.toStdString());
    QVERIFY(traffic.ok);
    traffic.Start();
    QTest::qWait(2500);
    const auto killed = Clock::now();
    ::kill(static_cast<pid_t>(window.processId()), SIGKILL);
    QVERIFY(window.waitForFinished(10000));
    QCOMPARE(window.exitStatus(), QProcess::CrashExit);
    traffic.Finish();
    const size_t mustHave = traffic.CompletedBy(killed - std::chrono::seconds(1));
    QVERIFY2(mustHave > 100, "too little traffic to tell anything");

    const std::vector<std::string> left = JournalsIn(folder);
    QCOMPARE(left.size(), size_t(1));
    const std::string journal = left[0];
    const std::string kept = m_base.filePath(QStringLiteral("kept.journal")).toStdString();
    fs::copy_file(journal, kept);

    const QString settings = m_base.filePath(QStringLiteral("settings.ini"));
    const QRegularExpression question(
        QStringLiteral("^Recover the recording of (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d), (\\d+) items\\?$"));
    QString asked;
    // Starts the window again, answers the question as answer says, and
    // leaves the window open for a look.
    auto startAndAnswer = [&](std::function<void(Window&, QMessageBox*)> answer) {
        auto w = std::make_unique<Window>(folder, settings);
        CAnswerer answerer([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box != nullptr);
            asked = box->text();
            answer(*w, box);
        });
        CVarnoltApp::OfferRecoveries(w->frame, w->doc);
        // One question for the one journal.
        if (answerer.count != 1)
            w.reset();
        return w;
    };
    // Later (Escape): the question was asked, nothing opened, the journal stays.
    {
        auto w = startAndAnswer([&](Window& shown, QMessageBox* box) {
            // The question as the user sees it, over the window.
            QPixmap shot = shown.frame.grab();
            // (the box is centred over the frame)
            QPainter p(&shot);
            const QPixmap b = box->grab();
            p.drawPixmap((shot.width() - b.width()) / 2, (shot.height() - b.height()) / 2, b);
            p.end();
            const QString dir = qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath());
            QVERIFY(shot.save(QDir(dir).filePath(QStringLiteral("recover-question.png"))));
            QStringList buttons;
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            buttons.sort();
            QCOMPARE(buttons, (QStringList{"&Discard", "&Later", "&Recover"}));
            QCOMPARE(box->defaultButton()->text(), QStringLiteral("&Recover"));
            PressOnFocus(box, Qt::Key_Escape);
        });
        QVERIFY(w);
        const QRegularExpressionMatch m = question.match(asked);
        QVERIFY2(m.hasMatch(), qPrintable(asked));
        // The date and time of the recording's start: today, a few seconds ago.
        const QDateTime when = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QVERIFY2(std::abs(when.secsTo(QDateTime::currentDateTime())) < 120, qPrintable(asked));
        QVERIFY(m.captured(2).toULongLong() >= mustHave);
        QCOMPARE(w->doc.GetItemCount(), size_t(0));
        QVERIFY(fs::exists(journal));
    }

    // Recover (Enter on the default button): an unsaved trace with every
    // transmit sent a second before the kill, in order, shown in the list.
    {
        size_t offered = 0;
        auto w = startAndAnswer([&](Window&, QMessageBox* box) {
            offered = question.match(box->text()).captured(2).toULongLong();
            PressOnFocus(box, Qt::Key_Return);
        });
        QVERIFY(w);
        CVarnoltDoc& doc = w->doc;
        QCOMPARE(doc.GetItemCount(), offered);
        QVERIFY(doc.IsModified());
        w->frame.UpdateCommandUI();
        QVERIFY(w->frame.Action(ID_FILE_SAVE)->isEnabled());
        size_t transmits = 0;
        for (size_t i = 0; i < doc.GetItemCount(); ++i) {
            const CTraceItem* it = doc.GetItem(i);
            QCOMPARE(it->ItemId, uint32_t(i));
            if (it->CmdId != CNumberedTraffic::kTransmit)
                continue;
            QCOMPARE(it->DataInLen, CNumberedTraffic::kRequestBytes);
            QCOMPARE(CNumberedTraffic::NumberOf(it->DataIn.get()), uint32_t(transmits));
            ++transmits;
        }
        QVERIFY2(transmits >= mustHave, qPrintable(QStringLiteral("%1 of %2").arg(transmits).arg(mustHave)));
        qInfo("recovered %zu transmits; %zu were sent a second or more before the kill", transmits, mustHave);
        QTRY_COMPARE(w->frame.CmdList()->RowCount(), int(doc.GetItemCount()));
        // The recording's own message log comes with it.
        QVERIFY(LogTexts(w->frame.MessageLog()).contains(QStringLiteral("Waiting for data...")));
        QCOMPARE(doc.GetRecordingJournal(), journal);
    }

    // Discard (Alt+D, to the widget that has the focus): the journal is
    // gone, nothing is asked at the start after.
    if (!fs::exists(journal))
        fs::copy_file(kept, journal);
    {
        auto w = startAndAnswer([&](Window&, QMessageBox* box) { PressOnFocus(box, Qt::Key_D, Qt::AltModifier); });
        QVERIFY(w);
        QCOMPARE(w->doc.GetItemCount(), size_t(0));
        QVERIFY(!fs::exists(journal));
        QVERIFY(JournalsIn(folder).empty());
    }
    {
        Window w(folder, settings);
        CAnswerer answerer([](QWidget* dialog) { dialog->close(); });
        CVarnoltApp::OfferRecoveries(w.frame, w.doc);
        QCOMPARE(answerer.count, 0);
    }
}

void RecoveryTest::fullDiskStopsTheRecordingAtOnce()
{
    if (!g_privateMounts)
        QSKIP("no mount namespace of its own here (needs root): no small file system to fill");
    const std::string small = m_base.filePath(QStringLiteral("small")).toStdString();
    fs::create_directory(small);
    QVERIFY2(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0, strerror(errno));
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{small};
    const std::string folder = small + "/varnolt/recordings";

    Window w(folder, m_base.filePath(QStringLiteral("settings-full.ini")));
    QString told;
    CAnswerer answerer([&](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box != nullptr);
        told = box->text();
        const QString dir = qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath());
        QVERIFY(box->grab().save(QDir(dir).filePath(QStringLiteral("recording-disk-full.png"))));
        PressOnFocus(box, Qt::Key_Return);
    });
    w.frame.UpdateCommandUI();
    QTest::mouseClick(w.frame.ToolBar()->widgetForAction(w.frame.Action(ID_MONITOR_START)), Qt::LeftButton);
    QVERIFY(LogTexts(w.frame.MessageLog()).contains(QStringLiteral("Waiting for data...")));
    const std::string journal = w.doc.GetRecordingJournal();
    QVERIFY(!journal.empty());

    CNumberedTraffic traffic(m_dir.toStdString());
    QVERIFY(traffic.ok);
    traffic.Start();
    // The box comes while the traffic still flows.
    QTRY_VERIFY_WITH_TIMEOUT(answerer.count == 1, 20000);
    QVERIFY(traffic.thread.joinable() && !traffic.stop);
    traffic.Finish();
    QVERIFY2(told.startsWith(QStringLiteral("The recording stopped: its journal cannot be written.\n"
                                            "Disk full while accessing ") +
                             QString::fromStdString(journal) + QStringLiteral(".\n")),
             qPrintable(told));
    // The recording has ended: Start is offered again, Save too.
    w.frame.UpdateCommandUI();
    QVERIFY(!w.frame.Action(ID_MONITOR_STOP)->isEnabled());
    QVERIFY(w.frame.Action(ID_MONITOR_START)->isEnabled());
    QVERIFY(w.frame.Action(ID_FILE_SAVE)->isEnabled());
    const QStringList log = LogTexts(w.frame.MessageLog());
    QVERIFY2(log.contains(QStringLiteral("Stop monitor")), qPrintable(log.join('|')));
    QVERIFY2(log.last().startsWith(QStringLiteral("The recording's journal could not be written whole: ")),
             qPrintable(log.last()));

    // The journal so far reads whole: the items in order, nothing cut.
    CTraceStore store;
    const StoreResult r = store.Open(journal);
    QVERIFY(r.Journal);
    QCOMPARE(r.Code, int(kStoreOk));
    QVERIFY(store.Count() > 10);
    QVERIFY(store.Count() <= w.doc.GetItemCount());
    qInfo("the journal keeps %zu items, the window %zu", store.Count(), w.doc.GetItemCount());
    for (size_t i = 0; i < store.Count(); ++i)
        QCOMPARE(store.Item(i).ItemId, uint32_t(i));
}

int main(int argc, char** argv)
{
    // A mount namespace of its own (before any thread starts), whose mounts
    // are not seen outside and go with the process.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        g_privateMounts = true;
    QApplication app(argc, argv);
    RecoveryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_recovery.moc"
