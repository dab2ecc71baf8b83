// The main window's layout, menu, toolbar, status bar and About box, and the
// command-line switches with the installer seam.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>

#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "files/gui/FileDialogs.h"
#include "readers/gui/DeviceView.h"
#include "shell/AboutDlg.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/FindBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "shell/VarnoltApp.h"
#include "views/CmdListView.h"

namespace {

// A platform whose only service is an installer that records its commands.
class RecordingPlatform : public IPlatform {
public:
    // Commands in the order they were run, so a test can index them by call.
    std::vector<std::string> commands;
    // Handed back unchanged by RunInfInstaller; a test sets it to play a succeeding installer (0)
    // or a failing one.
    int answer = 0;
    std::unique_ptr<IControlDevice> OpenControlDevice() override { return nullptr; }
    bool EnumerateReaders(std::vector<EnumeratedDevice>&) override { return false; }
    std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn) override { return nullptr; }
    int RunInfInstaller(const std::string& command) override
    {
        commands.push_back(command);
        return answer;
    }
};

// Flattens a menu into one list, so that a single QCOMPARE checks texts, order and grouping
// together. Separators become "-". A submenu would show up only by its own text, because its
// entries are not walked.
QStringList MenuTexts(QMenu* m)
{
    QStringList out;
    for (QAction* a : m->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void paneProportions_data();
    void paneProportions();
    void layoutReappliedOnResize();
    void menuTextsAndOrder();
    void toolbarAndPrompts();
    void statusBar();
    void helpAlwaysDisabled();
    void aboutBox();
    void commandLineSwitches_data();
    void commandLineSwitches();
    void installerCommand();
    void dialogFilterAndExtension();

private:
    std::unique_ptr<CMainFrame> MakeFrame();
    // One ShellTest object runs all the slots, so this directory, and the settings file named in
    // it, is shared by every frame the tests make.
    QTemporaryDir m_dir;
    // Declared ahead of m_doc because the document is given a raw pointer to it: members are
    // destroyed in reverse order, so at the end the document goes first.
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
};

// QtTest calls this before each test function, and again for each row of a data-driven one. Flags
// set on one document, such as CanSave in helpAlwaysDisabled, therefore never reach the next test.
void ShellTest::init()
{
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(nullptr, m_dispatcher.get());
}

// The frame refers to *m_doc without owning it, so it must be gone before init replaces the
// document; each test holds it in a local for that reason. Device watching is off and the settings
// live in the temporary directory, which keeps the tests independent of the machine's readers and
// the user's own settings.
std::unique_ptr<CMainFrame> ShellTest::MakeFrame()
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    return std::make_unique<CMainFrame>(*m_doc, o);
}

void ShellTest::paneProportions_data()
{
    QTest::addColumn<QSize>("client");
    QTest::addColumn<int>("upper");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("right");
    // Upper and lower split the height 2:1, left and right split the width 1:3. Here 600 gives 400
    // and 200, and 900 gives 225 and 675.
    QTest::newRow("900x600") << QSize(900, 600) << 400 << 200 << 225 << 675;
    // Each size is rounded down by itself: two thirds of 301 is 200.67, a third is 100.33, a
    // quarter of 801 is 200.25 and three quarters 600.75. The parts add up to 300 and 800, one
    // pixel short of the client size both ways.
    QTest::newRow("truncating") << QSize(801, 301) << 200 << 100 << 200 << 600;
    // A share below 10 is raised to 10: the height of 12 would give 8 and 4, and the left pane 5.
    // Only the right pane, at 15, keeps its share, so the sum may exceed the client size.
    QTest::newRow("minimum 10") << QSize(20, 12) << 10 << 10 << 10 << 15;
}

void ShellTest::paneProportions()
{
    QFETCH(QSize, client);
    // Static and dependent on the size alone, so the arithmetic is tested here without a window;
    // layoutReappliedOnResize then uses the same function as its yardstick for the real splitters.
    const PaneSizes s = CMainFrame::ComputePaneSizes(client);
    QTEST(s.upper, "upper");
    QTEST(s.lower, "lower");
    QTEST(s.left, "left");
    QTEST(s.right, "right");
}

void ShellTest::layoutReappliedOnResize()
{
    auto frame = MakeFrame();
    frame->resize(1000, 700);
    frame->show();
    // The splitters get their real sizes only once the window is laid out and on screen; reading
    // them sooner could compare stale values.
    QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
    // The expected sizes are computed from the splitter's current size at each call, not from the
    // frame's, since menu, toolbar and status bar take part of the window. It is run once after
    // showing and once after the resize.
    auto check = [&] {
        const QSize c = frame->OuterSplitter()->size();
        const PaneSizes s = CMainFrame::ComputePaneSizes(c);
        QCOMPARE(frame->OuterSplitter()->sizes().value(0), s.upper);
        QCOMPARE(frame->InnerSplitter()->sizes().value(0), s.left);
    };
    check();
    // The user drags the bars; the next resize brings the proportions back.
    frame->InnerSplitter()->setSizes({500, 300});
    frame->OuterSplitter()->setSizes({100, 500});
    // Proves that the drag took effect. Without it the check after the resize could pass simply
    // because the bars had never moved: 500:300 asks for five eighths of the width on the left,
    // against the usual quarter.
    QVERIFY(frame->InnerSplitter()->sizes().value(0) !=
            CMainFrame::ComputePaneSizes(frame->OuterSplitter()->size()).left);
    frame->resize(1100, 760);
    // Polls while events are processed, because the new size may reach the splitter only after
    // resize has returned.
    QTRY_COMPARE(frame->OuterSplitter()->size().width(), frame->centralWidget()->width());
    check();
    // The panes are where they belong.
    QCOMPARE(frame->InnerSplitter()->widget(0), static_cast<QWidget*>(frame->DeviceView()));
    // The command list fills its pane under the (hidden) find and filter bars.
    QCOMPARE(frame->CmdList()->parentWidget(), frame->InnerSplitter()->widget(1));
    // Both bars start hidden and so take no room in the layout. That is what lets the next
    // comparison demand that the list's geometry equals the whole pane, which also rules out any
    // margins.
    QVERIFY(frame->FindBar()->isHidden() && frame->FilterBar()->isHidden());
    QCOMPARE(frame->CmdList()->geometry(), frame->InnerSplitter()->widget(1)->rect());
    QCOMPARE(frame->OuterSplitter()->widget(1), static_cast<QWidget*>(frame->TabWnd()));
    // The four tabs of the window, then the decoder's.
    QCOMPARE(frame->TabWnd()->TabCount(), 5);
    const char* labels[] = {"History", "Command", "Send", "Receive", "Decode"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(frame->TabWnd()->TabLabel(i), QString::fromLatin1(labels[i]));
    // The document finds every view by kind.
    for (int kind = 0; kind <= 6; ++kind)
        QVERIFY(m_doc->GetView(kind) != nullptr);
    // Kinds run from 0 to 6; one past the end has to give null, not some other view.
    QCOMPARE(m_doc->GetView(7), nullptr);
    QCOMPARE(frame->windowTitle(), QStringLiteral("RadorarIriz - Varnolt 1.07"));
}

void ShellTest::menuTextsAndOrder()
{
    auto frame = MakeFrame();
    QStringList tops;
    QList<QMenu*> menus;
    // The texts and the menus are collected side by side, so an index into one fits the other.
    for (QAction* a : frame->menuBar()->actions()) {
        tops << a->text();
        menus << a->menu();
    }
    // This comparison has to come before menus[0] to menus[4] are used. A failed QCOMPARE leaves
    // the function, so with a missing top menu the indexing below is never reached.
    QCOMPARE(tops, (QStringList{"&File", "&Edit", "&View", "&Monitor", "&Help"}));
    QCOMPARE(MenuTexts(menus[0]),
             (QStringList{"&New\tCtrl+N", "&Open...\tCtrl+O", "&Save\tCtrl+S", "Save &As...", "&Export...", "-",
                          "&Print...\tCtrl+P", "Print Pre&view", "P&rint Setup...", "-", "Recent File", "-", "E&xit"}));
    // The menu's own items, then the find and view items added after them.
    QCOMPARE(MenuTexts(menus[1]),
             (QStringList{"&Undo\tCtrl+Z", "-", "Cu&t\tCtrl+X", "&Copy\tCtrl+C", "&Paste\tCtrl+V", "-",
                          "&Find...\tCtrl+F", "Find &Next\tF3", "Find Pre&vious\tShift+F3", "-",
                          "&Go to Item...\tCtrl+G", "Go to Pai&red Item\tCtrl+Shift+G", "&Mark/Unmark\tCtrl+M",
                          "Next Mar&ked Item\tCtrl+Shift+N", "Previous Marke&d Item\tCtrl+Shift+B", "-",
                          "Copy as Te&xt\tCtrl+Shift+C", "Copy as &Hex\tCtrl+Shift+H"}));
    QCOMPARE(MenuTexts(menus[2]), (QStringList{"&Toolbar", "&Status Bar", "-", "&Filter\tCtrl+L", "Follow &New Rows",
                                               "&Highlight Failures", "-", "Sess&ions", "Stat&istics...", "-",
                                               "&Columns", "Time &Display", "-", "Next Pane", "Previous Pane"}));
    QCOMPARE(MenuTexts(menus[3]), (QStringList{"&Start", "-", "S&top"}));
    QCOMPARE(MenuTexts(menus[4]), (QStringList{"&Help", "-", "&About Varnolt..."}));
    // With no recent file the entry stays in the menu as the placeholder "Recent File", but it
    // cannot be chosen.
    QVERIFY(!frame->Action(ID_FILE_MRU_FILE1)->isEnabled());

    struct Keys {
        int id;
        QList<QKeySequence> keys;
    };
    using K = QKeySequence;
    // The part of a menu text after the tab is only display, so the real shortcuts are checked
    // here separately. The lists are compared in order, and the first key is the primary one: Undo
    // must list Ctrl+Z before Alt+Backspace.
    const Keys keys[] = {
        {ID_FILE_NEW, {K("Ctrl+N")}},
        {ID_FILE_OPEN, {K("Ctrl+O")}},
        {ID_FILE_SAVE, {K("Ctrl+S")}},
        {ID_FILE_PRINT, {K("Ctrl+P")}},
        {ID_EDIT_UNDO, {K("Ctrl+Z"), K("Alt+Backspace")}},
        {ID_EDIT_CUT, {K("Ctrl+X"), K("Shift+Del")}},
        {ID_EDIT_COPY, {K("Ctrl+C"), K("Ctrl+Ins")}},
        {ID_EDIT_PASTE, {K("Ctrl+V"), K("Shift+Ins")}},
        {ID_NEXT_PANE, {K("F6")}},
        {ID_PREV_PANE, {K("Shift+F6")}},
        {ID_EDIT_FIND, {K("Ctrl+F")}},
        {ID_EDIT_REPEAT, {K("F3")}},
        {ID_EDIT_FIND_PREVIOUS, {K("Shift+F3")}},
        {ID_VIEW_FILTER, {K("Ctrl+L")}},
    };
    for (const Keys& k : keys)
        QCOMPARE(frame->Action(k.id)->shortcuts(), k.keys);
}

void ShellTest::toolbarAndPrompts()
{
    auto frame = MakeFrame();
    QList<int> ids;
    // Each toolbar action carries its command id as its data. Separators are written as 0, so the
    // expected list fixes the grouping as well as the order.
    for (QAction* a : frame->ToolBar()->actions())
        ids << (a->isSeparator() ? 0 : a->data().toInt());
    QCOMPARE(ids, (QList<int>{ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, 0, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE, 0,
                              ID_MONITOR_START, ID_MONITOR_STOP, 0, ID_FILE_PRINT, 0, ID_APP_ABOUT}));
    QCOMPARE(frame->ToolBar()->iconSize(), QSize(24, 24));
    // Separators have no icon by nature, so they are left out of the check.
    for (QAction* a : frame->ToolBar()->actions())
        if (!a->isSeparator())
            QVERIFY(!a->icon().isNull());

    struct P {
        int id;
        const char* status;
        const char* tip;
    };
    // The status text is the long prompt and the tip the short name. The strings are compared
    // exactly, so a change of wording in the program needs the same change here.
    const P prompts[] = {
        {ID_FILE_NEW, "New document", "New"},
        {ID_FILE_OPEN, "Open an existing document", "Open"},
        {ID_FILE_SAVE, "Save the active document", "Save"},
        {ID_FILE_SAVE_AS, "Save the active document with a new name", "Save As"},
        {ID_FILE_PRINT_SETUP, "Change the printer and printing options", "Print Setup"},
        {ID_FILE_PRINT, "Print the active document", "Print"},
        {ID_FILE_PRINT_PREVIEW, "Display full pages", "Print Preview"},
        {ID_APP_EXIT, "Quit the application; prompts to save documents", "Exit"},
        {ID_EDIT_UNDO, "Undo the last action", "Undo"},
        {ID_EDIT_CUT, "Cut the selection and put it on the Clipboard", "Cut"},
        {ID_EDIT_COPY, "Copy the selection and put it on the Clipboard", "Copy"},
        {ID_EDIT_PASTE, "Insert Clipboard contents", "Paste"},
        {ID_VIEW_TOOLBAR, "Show or hide the toolbar", "Toggle ToolBar"},
        {ID_VIEW_STATUS_BAR, "Show or hide the status bar", "Toggle StatusBar"},
        {ID_MONITOR_START, "Start monitor", "Start"},
        {ID_MONITOR_STOP, "Stop monitorize", "Stop"},
        {ID_APP_ABOUT, "Display program information, version number and copyright", "About"},
        {ID_NEXT_PANE, "Switch to the next window pane", "Next Pane"},
        {ID_PREV_PANE, "Switch back to the previous window pane", "Previous Pane"},
    };
    for (const P& p : prompts) {
        QCOMPARE(frame->Action(p.id)->statusTip(), QString::fromUtf8(p.status));
        QCOMPARE(frame->Action(p.id)->toolTip(), QString::fromUtf8(p.tip));
    }
    QCOMPARE(frame->Action(ID_FILE_MRU_FILE1)->statusTip(), QStringLiteral("Open this document"));

    // View > Toolbar hides and shows the bar.
    frame->show();
    // The bar starts visible with its action checked. Each run of the command must flip both
    // together, and the second run must restore the starting state.
    QVERIFY(frame->Action(ID_VIEW_TOOLBAR)->isChecked());
    frame->RunCommand(ID_VIEW_TOOLBAR);
    QVERIFY(frame->ToolBar()->isHidden());
    QVERIFY(!frame->Action(ID_VIEW_TOOLBAR)->isChecked());
    frame->RunCommand(ID_VIEW_TOOLBAR);
    QVERIFY(!frame->ToolBar()->isHidden());
    frame->RunCommand(ID_VIEW_STATUS_BAR);
    QVERIFY(frame->statusBar()->isHidden());
    frame->RunCommand(ID_VIEW_STATUS_BAR);
    QVERIFY(!frame->statusBar()->isHidden());
}

void ShellTest::statusBar()
{
    auto frame = MakeFrame();
    QStringList texts;
    // The search also returns hidden labels, so a pane need not be showing to appear in the
    // expected list, and its text counts even when it is empty.
    for (QLabel* l : frame->statusBar()->findChildren<QLabel*>())
        texts << l->text();
    // The window's panes, and beside them the row counts (the rate pane
    // shows only while recording).
    QCOMPARE(texts, (QStringList{"Ready", "CAP", "NUM", "SCRL", "Rows: 0", "Selected: 0", ""}));
    QVERIFY(frame->RatePane()->isHidden());
}

void ShellTest::helpAlwaysDisabled()
{
    auto frame = MakeFrame();
    frame->UpdateCommandUI();
    QVERIFY(!frame->Action(ID_HELP_HELP)->isEnabled());
    // Turns on the document's save and print flags and updates the commands again, to show that
    // Help depends on neither of them.
    m_doc->CanSave = 1;
    m_doc->CanPrint = 1;
    frame->UpdateCommandUI();
    QVERIFY(!frame->Action(ID_HELP_HELP)->isEnabled());
    for (QAction* a : frame->ToolBar()->actions())
        QVERIFY(a->data().toInt() != ID_HELP_HELP);
}

void ShellTest::aboutBox()
{
    CAboutDlg dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("About Varnolt"));
    auto* version = dlg.findChild<QLabel*>(QStringLiteral("version"));
    QVERIFY(version != nullptr);
    QCOMPARE(version->text(), QStringLiteral("Varnolt Version 1.50"));
    // Takes the first push button found. The null test stands on the left of the && so that
    // isDefault is called only on a real button.
    auto* ok = dlg.findChild<QPushButton*>();
    QVERIFY(ok != nullptr && ok->isDefault());
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    // Opened with show rather than exec, so control comes back at once, the click can be sent from
    // here, and result can be read afterwards.
    dlg.show();
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dlg.result(), static_cast<int>(QDialog::Accepted));
}

void ShellTest::commandLineSwitches_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("file");
    using A = CVarnoltApp::Action;
    // The arguments are given without the program's name. An empty list just runs the program with
    // no file.
    QTest::newRow("plain") << QStringList{} << int(A::Run) << QString();
    QTest::newRow("file") << QStringList{"trace.qtr"} << int(A::Run) << QStringLiteral("trace.qtr");
    QTest::newRow("-register") << QStringList{"-register"} << int(A::Install) << QString();
    // Both spellings, Register and RegServer, mean install, and their Un- forms uninstall. The
    // prefix may be "-" or "/" and case does not matter. A switch also leaves the file empty, even
    // when one was given before or after it.
    QTest::newRow("/REGSERVER") << QStringList{"/REGSERVER"} << int(A::Install) << QString();
    QTest::newRow("/Unregserver") << QStringList{"/Unregserver"} << int(A::Uninstall) << QString();
    QTest::newRow("-uNrEgIsTeR") << QStringList{"-uNrEgIsTeR"} << int(A::Uninstall) << QString();
    QTest::newRow("file then switch") << QStringList{"a.qtr", "/Register"} << int(A::Install) << QString();
    QTest::newRow("switch then file") << QStringList{"-Unregister", "a.qtr"} << int(A::Uninstall) << QString();
    // An unknown switch beside a plain name gives way to that name, so "/p" is not taken for the
    // file.
    QTest::newRow("other switch") << QStringList{"/p", "a.qtr"} << int(A::Run) << QStringLiteral("a.qtr");
    // Only a whole word with its prefix counts as a switch: "Register" and "/Registered" are both
    // kept as file names.
    QTest::newRow("no prefix") << QStringList{"Register"} << int(A::Run) << QStringLiteral("Register");
    QTest::newRow("registered") << QStringList{"/Registered"} << int(A::Run) << QStringLiteral("/Registered");
    // A leading "/" or "-" is not enough to make a switch, since absolute paths and odd file names
    // begin that way too.
    QTest::newRow("absolute path") << QStringList{"/home/u/t.qtr"} << int(A::Run) << QStringLiteral("/home/u/t.qtr");
    QTest::newRow("dash file") << QStringList{"-trace.qtr"} << int(A::Run) << QStringLiteral("-trace.qtr");
    QTest::newRow("path then switch") << QStringList{"/home/u/t.qtr", "-register"} << int(A::Install) << QString();
    // Of two files the first is opened, while of two opposite switches, in the "last of both" row,
    // the last one wins.
    QTest::newRow("first file") << QStringList{"/tmp/a.qtr", "b.qtr"} << int(A::Run) << QStringLiteral("/tmp/a.qtr");
    QTest::newRow("shell switches") << QStringList{"-Embedding", "/dde", "/tmp/x.qtr"} << int(A::Run)
                                    << QStringLiteral("/tmp/x.qtr");
    QTest::newRow("last of both") << QStringList{"/register", "-unregserver"} << int(A::Uninstall) << QString();
    // Words after "--" are options; an unknown one is a usage error, not a
    // file to open, and neither is a switch beside it carried out.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << int(A::Usage) << QString();
    QTest::newRow("unknown after a file") << QStringList{"a.qtr", "--bogus=1"} << int(A::Usage) << QString();
    QTest::newRow("unknown with a switch") << QStringList{"/Register", "--bogus"} << int(A::Usage) << QString();
    // Options belonging to Qt are accepted and skipped, with or without a value after "=", and do
    // not count as unknown.
    QTest::newRow("toolkit option") << QStringList{"--widgetcount", "a.qtr"} << int(A::Run) << QStringLiteral("a.qtr");
    QTest::newRow("toolkit option with =")
        << QStringList{"--style=Fusion", "a.qtr"} << int(A::Run) << QStringLiteral("a.qtr");
    // A bare "--" ends the options: whatever follows is a file name, even if it looks like an
    // option or spells a switch.
    QTest::newRow("-- then a dashed file")
        << QStringList{"--", "--odd.qtr"} << int(A::Run) << QStringLiteral("--odd.qtr");
    QTest::newRow("-- then a switch's name")
        << QStringList{"--", "/Register"} << int(A::Run) << QStringLiteral("/Register");
    QTest::newRow("-- then --help") << QStringList{"--", "--help"} << int(A::Run) << QStringLiteral("--help");
}

void ShellTest::commandLineSwitches()
{
    QFETCH(QStringList, args);
    const CVarnoltApp::CommandLine cl = CVarnoltApp::ParseCommandLine(args);
    QTEST(int(cl.action), "action");
    QTEST(cl.file, "file");
}

void ShellTest::installerCommand()
{
    // Held here as well as by the platform setting, so the recorded commands can still be read
    // after each run.
    auto platform = std::make_shared<RecordingPlatform>();
    SetPlatform(platform);
    // The flag chooses the section name: true gives DefaultInstall, false gives Uninstall. The
    // program's path only supplies the directory, in which its own file name is replaced by
    // QuenwickFilt.inf.
    QCOMPARE(CVarnoltApp::RunInstaller(true, "/opt/Var Tools/bin/varnolt"), 0);
    QCOMPARE(CVarnoltApp::RunInstaller(false, "/opt/Var Tools/bin/varnolt"), 0);
    // Checked before the two elements are read, as indexing past the end of the vector would be
    // undefined. The space in "Var Tools" goes into the command as it is, without quotes.
    QCOMPARE(platform->commands.size(), size_t(2));
    QCOMPARE(QString::fromStdString(platform->commands[0]),
             QStringLiteral("DefaultInstall 128 /opt/Var Tools/bin/QuenwickFilt.inf"));
    QCOMPARE(QString::fromStdString(platform->commands[1]),
             QStringLiteral("Uninstall 128 /opt/Var Tools/bin/QuenwickFilt.inf"));
    // An installer that fails (here: refused for want of root) makes the
    // run fail with its result.
    platform->answer = 1;
    // A path with backslashes is cut at its last backslash, so C:\Tools\Mon\varnolt.exe leads to
    // the .inf file in C:\Tools\Mon.
    QCOMPARE(CVarnoltApp::RunInstaller(true, "C:\\Tools\\Mon\\varnolt.exe"), 1);
    QCOMPARE(QString::fromStdString(platform->commands[2]),
             QStringLiteral("DefaultInstall 128 C:\\Tools\\Mon\\QuenwickFilt.inf"));
    // Without an installer: a clear failure, never a silent success.
    platform->answer = 10;
    QCOMPARE(CVarnoltApp::RunInstaller(true, "/usr/bin/varnolt"), 1);
    // The platform is a program-wide setting, so the recorder is also taken out here to keep it
    // from the tests that follow.
    SetPlatform(nullptr);
    QCOMPARE(CVarnoltApp::RunInstaller(true, "/usr/bin/varnolt"), 1);
}

void ShellTest::dialogFilterAndExtension()
{
    QCOMPARE(ToQtFilter(QString::fromLatin1(kTraceFileFilter)), QStringLiteral("Varnolt (*.qtr);;All Files (*.*)"));
    // The input is a list of name and pattern pairs parted by "|". A semicolon between patterns
    // becomes a space, and the closing "||" must not add an empty entry. Several pairs, as in the
    // line above, are joined with ";;".
    QCOMPARE(ToQtFilter(QStringLiteral("Traces|*.qtr;*.qt1||")), QStringLiteral("Traces (*.qtr *.qt1)"));
    struct Case {
        const char* in;
        const char* out;
    };
    // The extension is added only when the last part of the path has none. So ".bin" is kept, the
    // dot in "dir.d" does not count as an extension of "trace", and an empty path stays empty
    // instead of turning into ".qtr".
    const Case cases[] = {
        {"/tmp/trace", "/tmp/trace.qtr"},
        {"/tmp/trace.qtr", "/tmp/trace.qtr"},
        {"/tmp/trace.bin", "/tmp/trace.bin"},
        {"/tmp/dir.d/trace", "/tmp/dir.d/trace.qtr"},
        {"", ""},
    };
    for (const Case& c : cases)
        QCOMPARE(WithDefaultExtension(QString::fromLatin1(c.in), QStringLiteral("qtr")), QString::fromLatin1(c.out));
}

// Supplies main with a QApplication and runs every slot. The test class is defined in this source
// file, so its moc output has to be included here too.
QTEST_MAIN(ShellTest)
#include "test_shell.moc"
