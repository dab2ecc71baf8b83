/*
 * Builds the main window around one document and carries its menu, toolbar and keyboard commands
 * to it. Panes come first, then the actions, then the menus and bars that find those actions by id
 * in m_actions. UpdateCommandUI sets what is enabled, on a timer and after commands; handlers test
 * their conditions again. While a file is read or written, m_busy holds commands back and device
 * notices wait in m_deferredDeviceEvents. m_activeView decides whether Edit and Print go to a
 * detail view or to the document.
 */
#include "shell/MainFrame.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/EditCommands.h"
#include "readers/DeviceChange.h"
#include "files/gui/FileDialogs.h"
#include "files/TraceFile.h"
#include "files/TraceFilePeek.h"
#include "files/gui/QtClipboard.h"
#ifdef HAVE_VARNOLT_PRINT_QT
#include "print/gui/TracePrinter.h"
#endif
#include "readers/gui/DeviceView.h"
#include "shell/AboutDlg.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "ui/Icons.h"
#include "shell/TabWnd.h"
#include "shell/VarnoltApp.h"
#include "store/Journal.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"
#include "views/ErrorListView.h"

namespace {

// A splitter that tells its owner after it has laid out a new size.
class CFrameSplitter : public QSplitter {
public:
    // The callback is how the frame gets to set its pane proportions again after a resize; it may
    // be empty.
    CFrameSplitter(Qt::Orientation o, QWidget* parent, std::function<void()> onResized)
        : QSplitter(o, parent), m_onResized(std::move(onResized))
    {}

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        // The base class lays the panes out first, so sizes set by the callback are not
        // overwritten.
        QSplitter::resizeEvent(e);
        if (m_onResized)
            m_onResized();
    }

private:
    std::function<void()> m_onResized;
};

// Progress of a long File command: a dialog after a short while, and the
// window kept painted. User input waits until the command is done, so no
// other command can run in the middle of it.
class CFileProgress {
public:
    // The clock starts here, so the delay before the dialog counts from the start of the command.
    CFileProgress(QWidget* parent, const QString& label) : m_parent(parent), m_label(label) { m_clock.start(); }
    // Deleting the dialog also closes it. When the command ended early the pointer is still null,
    // which delete accepts.
    ~CFileProgress() { delete m_dialog; }

    void operator()(uint64_t done, uint64_t total)
    {
        // A command that is over within the first moment is not worth a
        // repaint of the window half way (painting the list costs more than
        // anyone could see); after that the window is kept painted.
        const qint64 now = m_clock.elapsed();
        // After the delay, updates come at least 50 ms apart: with calls at 310, 340 and 365 ms,
        // the one at 340 is skipped.
        if (now < kDialogDelayMs || now - m_last < 50)
            return;
        m_last = now;
        if (m_dialog == nullptr) {
            // A null button text gives a dialog without a Cancel button. The range of 1000 shows
            // progress in tenths of a percent.
            m_dialog = new QProgressDialog(m_label, QString(), 0, 1000, m_parent);
            m_dialog->setWindowTitle(QStringLiteral("Varnolt 1.07"));
            m_dialog->setWindowModality(Qt::WindowModal);
            // The delay was already waited out above, so the dialog adds none of its own. With
            // closing and resetting off, it stays up at 1000 until the destructor removes it.
            m_dialog->setMinimumDuration(0);
            m_dialog->setAutoClose(false);
            m_dialog->setAutoReset(false);
            m_dialog->show();
        }
        // A total of 0 shows no progress and avoids a division by zero; 3 of 8 gives 375.
        if (m_dialog != nullptr)
            m_dialog->setValue(total == 0 ? 0 : static_cast<int>(done * 1000 / total));
        // Timers and queued calls still run in here, device notices among them. That is why code
        // they reach has to look at m_busy.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }

private:
    static constexpr qint64 kDialogDelayMs = 300;
    QWidget* m_parent;
    QString m_label;
    QElapsedTimer m_clock;
    qint64 m_last = -1000;
    QProgressDialog* m_dialog = nullptr;
};

QString Prompt(const char* text)
{
    return QString::fromUtf8(text);
}

// Gives the UTF-8 bytes of the text, the form in which the file functions take their paths here.
std::string ToStd(const QString& s)
{
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace

CMainFrame::CMainFrame(CVarnoltDoc& doc) : CMainFrame(doc, Options()) {}

// Sets the window up in an order that later steps rely on, then starts the idle timer and, if
// asked, the device watcher. The document is held by reference and has to outlive the frame.
CMainFrame::CMainFrame(CVarnoltDoc& doc, const Options& options) : QMainWindow(nullptr), m_doc(doc), m_options(options)
{
    // Dialogs passed in are borrowed; those made here belong to the frame. m_dialogs points to
    // whichever is in use.
    if (options.dialogs != nullptr) {
        m_dialogs = options.dialogs;
    } else {
        m_ownDialogs = std::make_unique<CQtFileDialogs>();
        m_dialogs = m_ownDialogs.get();
    }
    // The Edit commands reach the system clipboard.
    if (m_doc.GetClipboard() == nullptr) {
        // A clipboard the document already has is left alone. The destructor takes back only the
        // one set here.
        m_clipboard = std::make_unique<CQtClipboard>();
        m_doc.SetClipboard(m_clipboard.get());
    }
    setWindowIcon(Icons::Program());
    // The framework joins the document's title and the application's.
    setWindowTitle(QString::fromUtf8(m_doc.GetTitle().c_str()) + QStringLiteral(" - Varnolt 1.07"));

    // Actions must exist before the menus and bars look them up, and CreateMenus must run before
    // RebuildRecentMenu, which inserts its entries before the separator m_recentAnchor.
    CreatePanes();
    CreateActions();
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    LoadRecentFiles();
    RebuildRecentMenu();
    LoadFilterHistory();
    ConnectListViews();
    LoadListSettings();

    // The active view is the pane the user last clicked into (or reached
    // with F6); giving a view the keyboard focus alone does not change it.
    for (QAbstractScrollArea* pane : std::initializer_list<QAbstractScrollArea*>{m_deviceView, m_cmdList, m_log,
                                                                                 m_detail[0], m_detail[1], m_detail[2]})
        if (pane != nullptr)
            pane->viewport()->installEventFilter(this);
    // The list is active at the start, so Edit and Print commands go to the document until the
    // user clicks into another pane.
    m_activeView = m_cmdList;
    // The connection is kept so that the destructor can cut it before the child widgets go and the
    // focus moves about.
    m_focusConnection = connect(qApp, &QApplication::focusChanged, this, [this] { UpdateCommandUI(); });
    // The enable handlers run whenever the program is idle.
    auto* idle = new QTimer(this);
    connect(idle, &QTimer::timeout, this, &CMainFrame::UpdateCommandUI);
    connect(idle, &QTimer::timeout, this, &CMainFrame::CheckRecordingJournal);
    // An interval below 10 ms is raised to 10.
    idle->start(std::max(10, m_options.idleUpdateMs));
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &CMainFrame::UpdateCommandUI);

    if (m_options.watchDevices) {
        // The notice comes on another thread and may be delivered after the window is gone. It is
        // therefore queued to the application object, and the pointer, which turns null with the
        // window, is tested only on the user-interface thread.
        QPointer<CMainFrame> self(this);
        m_watch = GetPlatform().WatchDevices([self](int removed) {
            // On the watcher's thread: hand the notice to the user-interface thread.
            QMetaObject::invokeMethod(
                qApp,
                [self, removed] {
                    if (self)
                        self->OnDeviceChangeEvent(removed);
                },
                Qt::QueuedConnection);
        });
    }
    resize(900, 650);
    UpdateCommandUI();
}

// Cuts the ways back into the frame first, then takes from the document what points into it. The
// child widgets are deleted after this body, by the base class.
CMainFrame::~CMainFrame()
{
    m_watch.reset();  // no notice arrives after this
    disconnect(m_focusConnection);
    if (m_filterBar != nullptr)
        m_filterBar->Detach();  // the focus leaving it as the window goes applies nothing
    m_actions.clear();          // UpdateCommandUI does nothing from here on
    // The document lives on, so it must not keep a pointer to a clipboard that goes with the
    // frame. One set by someone else stays.
    if (m_clipboard && m_doc.GetClipboard() == m_clipboard.get())
        m_doc.SetClipboard(nullptr);
    // The document holds these views as plain pointers, so they are removed before they are
    // deleted. A pane that was not made is null, and the cast leaves it null for the test.
    for (IView* v : {static_cast<IView*>(m_tabWnd), static_cast<IView*>(m_log), static_cast<IView*>(m_detail[0]),
                     static_cast<IView*>(m_detail[1]), static_cast<IView*>(m_detail[2]),
                     static_cast<IView*>(m_deviceView), static_cast<IView*>(m_cmdList)})
        if (v != nullptr)
            m_doc.RemoveView(v);
}

// ---- panes ------------------------------------------------------------------

PaneSizes CMainFrame::ComputePaneSizes(QSize client)
{
    // Splits the height 2 to 1 and the width 1 to 3, with no part under 10. A client of 900 x 650
    // gives upper 433, lower 216, left 225 and right 675.
    PaneSizes s;
    s.upper = std::max(10, client.height() * 2 / 3);
    s.lower = std::max(10, client.height() / 3);
    s.left = std::max(10, client.width() / 4);
    s.right = std::max(10, client.width() * 3 / 4);
    return s;
}

// Creates the views, places them in two nested splitters and registers them with the document. The
// inner splitter holds the device tree and the list; the outer one puts that above the tabs.
void CMainFrame::CreatePanes()
{
    // This callback can run while the panes are still being made; ApplyPaneProportions returns at
    // once until m_panesCreated is set.
    m_outer = new CFrameSplitter(Qt::Vertical, this, [this] { ApplyPaneProportions(); });
    m_outer->setObjectName(QStringLiteral("outerSplitter"));
    m_outer->setChildrenCollapsible(false);
    m_outer->setFrameShape(QFrame::NoFrame);

    m_tabWnd = new CTabWnd;
    m_log = new CErrorListView;
    m_tabWnd->resize(100, 100);
    m_tabWnd->AddTab(QStringLiteral("History"), m_log);
    const char* labels[] = {"Command", "Send", "Receive"};
    for (int i = 0; i < 3; ++i) {
        auto* v = new CCmdEditView;
        if (m_tabWnd->AddTab(QString::fromLatin1(labels[i]), v) != nullptr) {
            // The three detail views get ids 4, 5 and 6, which DetailView turns back into an
            // index. A view whose tab could not be added is not stored, so its entry needs a null
            // test wherever it is used.
            v->SetViewId(4 + i);
            m_detail[i] = v;
        }
    }
    // The decoder's tab, after the four others; it follows the list.
    m_decode = new CDecodeView;
    if (m_tabWnd->AddTab(QStringLiteral("Decode"), m_decode) == nullptr)
        m_decode = nullptr;

    m_inner = new QSplitter(Qt::Horizontal);
    m_inner->setObjectName(QStringLiteral("innerSplitter"));
    m_inner->setChildrenCollapsible(false);
    m_deviceView = new CDeviceView;
    m_cmdList = new CCmdListView(this);
    // The decoder is made before the list to get its place among the tabs, so it can be tied to
    // the list only here.
    if (m_decode != nullptr)
        m_decode->Follow(m_cmdList);
    m_inner->addWidget(m_deviceView);
    m_inner->addWidget(CreateListPane());

    m_outer->addWidget(m_inner);
    m_outer->addWidget(m_tabWnd);
    setCentralWidget(m_outer);
    // The same 10 pixels that ComputePaneSizes uses as its lower bound, so the views do not refuse
    // a small size.
    for (QWidget* w :
         {static_cast<QWidget*>(m_deviceView), static_cast<QWidget*>(m_cmdList), static_cast<QWidget*>(m_tabWnd)})
        w->setMinimumSize(10, 10);

    // The document finds its views by kind, in the order they were made.
    m_doc.AddView(m_tabWnd);
    m_doc.AddView(m_log);
    for (CCmdEditView* v : m_detail)
        if (v != nullptr)
            m_doc.AddView(v);
    m_doc.AddView(m_deviceView);
    m_doc.AddView(m_cmdList);

    m_deviceView->FillTree(m_doc.GetReaders());
    // From here on resizing may lay the panes out. Earlier resizes were ignored, so the
    // proportions are applied once by hand.
    m_panesCreated = true;
    ApplyPaneProportions();
}

// Runs after each resize of the outer splitter, so a divider the user has dragged returns to the
// fixed proportions when the window changes size.
void CMainFrame::ApplyPaneProportions()
{
    if (!m_panesCreated || m_outer == nullptr)
        return;
    const QSize client = m_outer->size();
    const PaneSizes s = ComputePaneSizes(client);
    // The last pane takes what the bars leave.
    const int vBar = m_outer->handleWidth();
    const int hBar = m_inner->handleWidth();
    // Upper pane, divider and lower pane fill the height: 650 with a divider of 4 gives 433 and
    // 213. The lower size is worked out from what is left, as rounded thirds would not add up.
    m_outer->setSizes({s.upper, std::max(10, client.height() - s.upper - vBar)});
    m_inner->setSizes({s.left, std::max(10, client.width() - s.left - hBar)});
}

// Null for an id outside 4 to 6, and also for a view whose tab was not made.
CCmdEditView* CMainFrame::DetailView(int id) const
{
    return (id >= 4 && id <= 6) ? m_detail[id - 4] : nullptr;
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // Mouse presses reach the viewport of a scroll area, not the area itself, so the viewports are
    // what is watched and compared. The event is passed on, and the click still does its work in
    // the pane.
    if (event->type() == QEvent::MouseButtonPress) {
        for (QAbstractScrollArea* pane : std::initializer_list<QAbstractScrollArea*>{
                 m_deviceView, m_cmdList, m_log, m_detail[0], m_detail[1], m_detail[2]})
            if (pane != nullptr && watched == pane->viewport())
                m_activeView = pane;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- IViewHost --------------------------------------------------------------

const ReaderInfo* CMainFrame::GetReader(uint32_t index)
{
    return m_doc.GetReader(index);
}

IView* CMainFrame::GetView(int kind)
{
    return m_doc.GetView(kind);
}

void CMainFrame::ShowCommandTab()
{
    m_doc.ShowCommandTab();
}

// ---- actions, menu, toolbar, status bar -------------------------------------

QAction* CMainFrame::AddAction(int id, const QString& text, const QString& prompt, void (CMainFrame::*handler)())
{
    // Creates an action and enters it in m_actions, where Action, UpdateCommandUI and the menus
    // find it by id. The id is also stored in the action itself.
    auto* a = new QAction(text, this);
    a->setData(id);
    // The prompt: status bar text, then the tooltip after the line feed.
    const qsizetype nl = prompt.indexOf(QLatin1Char('\n'));
    // "New document\nNew" gives the status tip "New document" and the tooltip "New". Without a
    // line feed the whole prompt is the status tip.
    a->setStatusTip(nl < 0 ? prompt : prompt.left(nl));
    if (nl >= 0)
        a->setToolTip(prompt.mid(nl + 1));
    // A null handler is for entries that do nothing themselves, such as the recent-file
    // placeholder.
    if (handler != nullptr)
        connect(a, &QAction::triggered, this, handler);
    m_actions[id] = a;
    return a;
}

void CMainFrame::CreateActions()
{
    using K = QKeySequence;
    AddAction(ID_FILE_NEW, QStringLiteral("&New\tCtrl+N"), Prompt("New document\nNew"), &CMainFrame::OnFileNew)
        ->setShortcut(K(Qt::CTRL | Qt::Key_N));
    AddAction(ID_FILE_OPEN, QStringLiteral("&Open...\tCtrl+O"), Prompt("Open an existing document\nOpen"),
              &CMainFrame::OnFileOpen)
        ->setShortcut(K(Qt::CTRL | Qt::Key_O));
    AddAction(ID_FILE_SAVE, QStringLiteral("&Save\tCtrl+S"), Prompt("Save the active document\nSave"),
              &CMainFrame::OnFileSave)
        ->setShortcut(K(Qt::CTRL | Qt::Key_S));
    AddAction(ID_FILE_SAVE_AS, QStringLiteral("Save &As..."),
              Prompt("Save the active document with a new name\nSave As"), &CMainFrame::OnFileSaveAs);
    AddAction(ID_FILE_EXPORT, QStringLiteral("&Export..."),
              Prompt("Export the trace for Wireshark, scripts or spreadsheets\nExport"), &CMainFrame::OnFileExport);
    AddAction(ID_FILE_PRINT, QStringLiteral("&Print...\tCtrl+P"), Prompt("Print the active document\nPrint"),
              &CMainFrame::OnFilePrint)
        ->setShortcut(K(Qt::CTRL | Qt::Key_P));
    AddAction(ID_FILE_PRINT_PREVIEW, QStringLiteral("Print Pre&view"), Prompt("Display full pages\nPrint Preview"),
              &CMainFrame::OnFilePrintPreview);
    AddAction(ID_FILE_PRINT_SETUP, QStringLiteral("P&rint Setup..."),
              Prompt("Change the printer and printing options\nPrint Setup"), &CMainFrame::OnFilePrintSetup);
    // A placeholder, shown while there are no recent files; RebuildRecentMenu hides it and adds
    // the real entries.
    AddAction(ID_FILE_MRU_FILE1, QStringLiteral("Recent File"), Prompt("Open this document"), nullptr);
    AddAction(ID_APP_EXIT, QStringLiteral("E&xit"), Prompt("Quit the application; prompts to save documents\nExit"),
              &CMainFrame::OnAppExit);
    AddAction(ID_EDIT_UNDO, QStringLiteral("&Undo\tCtrl+Z"), Prompt("Undo the last action\nUndo"),
              &CMainFrame::OnEditUndo)
        ->setShortcuts({K(Qt::CTRL | Qt::Key_Z), K(Qt::ALT | Qt::Key_Backspace)});
    AddAction(ID_EDIT_CUT, QStringLiteral("Cu&t\tCtrl+X"), Prompt("Cut the selection and put it on the Clipboard\nCut"),
              &CMainFrame::OnEditCut)
        ->setShortcuts({K(Qt::CTRL | Qt::Key_X), K(Qt::SHIFT | Qt::Key_Delete)});
    AddAction(ID_EDIT_COPY, QStringLiteral("&Copy\tCtrl+C"),
              Prompt("Copy the selection and put it on the Clipboard\nCopy"), &CMainFrame::OnEditCopy)
        ->setShortcuts({K(Qt::CTRL | Qt::Key_C), K(Qt::CTRL | Qt::Key_Insert)});
    AddAction(ID_EDIT_PASTE, QStringLiteral("&Paste\tCtrl+V"), Prompt("Insert Clipboard contents\nPaste"),
              &CMainFrame::OnEditPaste)
        ->setShortcuts({K(Qt::CTRL | Qt::Key_V), K(Qt::SHIFT | Qt::Key_Insert)});
    AddAction(ID_VIEW_TOOLBAR, QStringLiteral("&Toolbar"), Prompt("Show or hide the toolbar\nToggle ToolBar"),
              &CMainFrame::OnViewToolbar)
        ->setCheckable(true);
    AddAction(ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"),
              Prompt("Show or hide the status bar\nToggle StatusBar"), &CMainFrame::OnViewStatusBar)
        ->setCheckable(true);
    AddAction(ID_MONITOR_START, QStringLiteral("&Start"), Prompt("Start monitor\nStart"), &CMainFrame::OnMonitorStart);
    AddAction(ID_MONITOR_STOP, QStringLiteral("S&top"), Prompt("Stop monitorize\nStop"), &CMainFrame::OnMonitorStop);
    AddAction(ID_HELP_HELP, QStringLiteral("&Help"), QString(), nullptr)->setEnabled(false);
    AddAction(ID_APP_ABOUT, QStringLiteral("&About Varnolt..."),
              Prompt("Display program information, version number and copyright\nAbout"), &CMainFrame::OnAppAbout);
    AddAction(ID_NEXT_PANE, QStringLiteral("Next Pane"), Prompt("Switch to the next window pane\nNext Pane"),
              &CMainFrame::OnNextPane)
        ->setShortcut(K(Qt::Key_F6));
    AddAction(ID_PREV_PANE, QStringLiteral("Previous Pane"),
              Prompt("Switch back to the previous window pane\nPrevious Pane"), &CMainFrame::OnPrevPane)
        ->setShortcut(K(Qt::SHIFT | Qt::Key_F6));
    // The remaining actions are made before the loop below, so that their shortcuts get the
    // window-wide context as well.
    CreateViewActions();
    CreateAnalysisActions();
    CreateListActions();
    // The accelerators work wherever the focus is in the window.
    for (auto& [id, a] : m_actions) {
        // Adding the action to the window itself keeps its shortcut working when it is in no menu
        // or the toolbar is hidden.
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);
    }
    // Toolbar button icons.
    const QColor face = palette().color(QPalette::Button);
    const std::pair<int, Icons::ToolbarImage> icons[] = {
        {ID_FILE_NEW, Icons::kNew},        {ID_FILE_OPEN, Icons::kOpen},    {ID_FILE_SAVE, Icons::kSave},
        {ID_EDIT_CUT, Icons::kCut},        {ID_EDIT_COPY, Icons::kCopy},    {ID_EDIT_PASTE, Icons::kPaste},
        {ID_MONITOR_START, Icons::kStart}, {ID_MONITOR_STOP, Icons::kStop}, {ID_FILE_PRINT, Icons::kPrint},
        {ID_APP_ABOUT, Icons::kAbout}};
    // Each id in the table needs an action by now: operator[] would enter a null pointer for a
    // missing one, and the call through it would fail.
    for (const auto& [id, img] : icons)
        m_actions[id]->setIcon(Icons::ToolbarIcon(img, face));
    // Menus show the shortcut text after the tab of their texts.
    for (auto& [id, a] : m_actions)
        a->setShortcutVisibleInContextMenu(false);
}

// Arranges the actions made by CreateActions into the five menus. It keeps m_fileMenu and
// m_recentAnchor, which the recent-file list needs later.
void CMainFrame::CreateMenus()
{
    QMenuBar* bar = menuBar();
    m_fileMenu = bar->addMenu(QStringLiteral("&File"));
    for (int id : std::initializer_list<int>{ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_EXPORT})
        m_fileMenu->addAction(Action(id));
    m_fileMenu->addSeparator();
    for (int id : std::initializer_list<int>{ID_FILE_PRINT, ID_FILE_PRINT_PREVIEW, ID_FILE_PRINT_SETUP})
        m_fileMenu->addAction(Action(id));
    m_fileMenu->addSeparator();
    m_fileMenu->addAction(Action(ID_FILE_MRU_FILE1));
    // Recent files are inserted before this separator, which keeps them between the placeholder
    // and Exit.
    m_recentAnchor = m_fileMenu->addSeparator();
    m_fileMenu->addAction(Action(ID_APP_EXIT));

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    edit->addAction(Action(ID_EDIT_UNDO));
    edit->addSeparator();
    for (int id : std::initializer_list<int>{ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE})
        edit->addAction(Action(id));
    edit->addSeparator();
    for (int id : std::initializer_list<int>{ID_EDIT_FIND, ID_EDIT_REPEAT, ID_EDIT_FIND_PREVIOUS})
        edit->addAction(Action(id));

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    view->addAction(Action(ID_VIEW_TOOLBAR));
    view->addAction(Action(ID_VIEW_STATUS_BAR));
    view->addSeparator();
    for (int id : std::initializer_list<int>{ID_VIEW_FILTER, ID_VIEW_FOLLOW_NEW_ROWS, ID_VIEW_HIGHLIGHT_FAILURES})
        view->addAction(Action(id));
    AddAnalysisMenu(view);
    AddListMenus(edit, view);

    QMenu* monitor = bar->addMenu(QStringLiteral("&Monitor"));
    monitor->addAction(Action(ID_MONITOR_START));
    monitor->addSeparator();
    monitor->addAction(Action(ID_MONITOR_STOP));

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->addAction(Action(ID_HELP_HELP));
    help->addSeparator();
    help->addAction(Action(ID_APP_ABOUT));

    // Menus are brought up to date when they open, as well as when idle.
    for (QMenu* m : {m_fileMenu, edit, view, monitor, help})
        connect(m, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
}

void CMainFrame::CreateToolBar()
{
    m_toolBar = new QToolBar(QStringLiteral("Standard"), this);
    m_toolBar->setObjectName(QStringLiteral("toolbar"));
    m_toolBar->setIconSize(QSize(24, 24));
    m_toolBar->setMovable(true);
    m_toolBar->setFloatable(true);
    m_toolBar->setAllowedAreas(Qt::AllToolBarAreas);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    for (int id : std::initializer_list<int>{ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, 0, ID_EDIT_CUT, ID_EDIT_COPY,
                                             ID_EDIT_PASTE, 0, ID_MONITOR_START, ID_MONITOR_STOP, 0, ID_FILE_PRINT, 0,
                                             ID_APP_ABOUT}) {
        // An id of 0 stands for a separator.
        if (id == 0)
            m_toolBar->addSeparator();
        else
            m_toolBar->addAction(Action(id));
    }
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    Action(ID_VIEW_TOOLBAR)->setChecked(true);
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* sb = statusBar();
    m_ready = new QLabel(QStringLiteral("Ready"));
    // Added as a normal widget, so a command's status tip covers it for a time; the permanent ones
    // on the right stay visible.
    sb->addWidget(m_ready, 1);
    for (const char* ind : {"CAP", "NUM", "SCRL"}) {
        auto* l = new QLabel(QString::fromLatin1(ind));
        l->setObjectName(QString::fromLatin1(ind));
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
        l->setAlignment(Qt::AlignCenter);
        // All three take the width of the longest text, SCRL, so they look alike.
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
        // The lock states of the keyboard are not known here: shown greyed.
        l->setEnabled(false);
        sb->addPermanentWidget(l);
    }
    Action(ID_VIEW_STATUS_BAR)->setChecked(true);
    CreateCountPanes();
}

// Null for an id with no action; callers that are not sure of theirs test the result.
QAction* CMainFrame::Action(int commandId) const
{
    auto it = m_actions.find(commandId);
    return it != m_actions.end() ? it->second : nullptr;
}

void CMainFrame::RunCommand(int commandId)
{
    // As for an accelerator: the enable handlers decide first.
    UpdateCommandUI();
    if (QAction* a = Action(commandId))
        a->trigger();
    else if (commandId >= ID_FILE_MRU_FILE1 && commandId < ID_FILE_MRU_FILE1 + kRecentFileCount) {
        const size_t i = static_cast<size_t>(commandId - ID_FILE_MRU_FILE1);
        if (i < m_recentActions.size())
            m_recentActions[i]->trigger();
    }
}

// ---- enable handlers ----------------------------------------------------------

CCmdEditView* CMainFrame::FocusedDetailView() const
{
    // The view must be active and also visible: after a change of tab, a hidden detail view no
    // longer takes the commands, and they go to the document.
    for (CCmdEditView* v : m_detail)
        if (v != nullptr && m_activeView == v && v->isVisible())
            return v;
    return nullptr;
}

// Works out the state of the commands afresh from the document, the active view and m_busy. It
// changes nothing in the document, so it can be called at any time, also from the timer.
void CMainFrame::UpdateCommandUI()
{
    // Empty before the actions are made and again once the destructor has cleared it; late focus
    // or clipboard signals then end here.
    if (m_actions.empty())
        return;
    // Whatever a condition says, m_busy turns the command off. Ids without an action are passed
    // over.
    auto enable = [this](int id, bool on) {
        if (QAction* a = Action(id))
            a->setEnabled(on && !m_busy);
    };
    enable(ID_FILE_NEW, FileCommands::CanNew(m_doc));
    enable(ID_FILE_OPEN, FileCommands::CanNew(m_doc));
    enable(ID_FILE_SAVE, FileCommands::CanSave(m_doc));
    enable(ID_FILE_SAVE_AS, FileCommands::CanSave(m_doc));
    enable(ID_FILE_EXPORT, m_cmdList != nullptr && m_doc.GetItemCount() > 0);
    // A detail view that is the active view prints its own text.
    enable(ID_FILE_PRINT, FocusedDetailView() != nullptr || (m_doc.CanPrint != 0 && m_cmdList != nullptr));
    enable(ID_FILE_PRINT_PREVIEW, m_doc.CanPrint != 0 && m_cmdList != nullptr);
    enable(ID_FILE_PRINT_SETUP, true);
    enable(ID_FILE_MRU_FILE1, false);
    // These actions are not in m_actions, so the lambda cannot reach them and the same rule is
    // written out.
    for (QAction* a : m_recentActions)
        a->setEnabled(!m_busy && FileCommands::CanNew(m_doc));
    enable(ID_APP_EXIT, true);
    if (CCmdEditView* v = FocusedDetailView()) {
        // A detail view answers the Edit commands on its own read-only text.
        const bool sel = v->textCursor().hasSelection();
        // The clipboard may have no data to give, hence the null test before hasText.
        const QMimeData* md = QApplication::clipboard()->mimeData();
        enable(ID_EDIT_COPY, sel);
        enable(ID_EDIT_CUT, sel);
        enable(ID_EDIT_PASTE, md != nullptr && md->hasText());
        enable(ID_EDIT_UNDO, false);
    } else {
        enable(ID_EDIT_COPY, EditCommands::CanCopy(m_doc));
        enable(ID_EDIT_CUT, EditCommands::CanCopy(m_doc));
        enable(ID_EDIT_PASTE, EditCommands::CanPaste(m_doc));
        enable(ID_EDIT_UNDO, EditCommands::CanUndo(m_doc));
    }
    enable(ID_VIEW_TOOLBAR, true);
    enable(ID_VIEW_STATUS_BAR, true);
    // isHidden tells whether the bar itself was hidden. isVisible would also be false while the
    // window has not been shown yet, and the check mark would go.
    Action(ID_VIEW_TOOLBAR)->setChecked(m_toolBar != nullptr && !m_toolBar->isHidden());
    Action(ID_VIEW_STATUS_BAR)->setChecked(!statusBar()->isHidden());
    enable(ID_MONITOR_START, CanStartRecording());
    enable(ID_MONITOR_STOP, m_doc.OnUpdateMonitorStop());
    Action(ID_HELP_HELP)->setEnabled(false);  // no help exists
    enable(ID_APP_ABOUT, true);
    enable(ID_NEXT_PANE, true);
    enable(ID_PREV_PANE, true);
    UpdateViewCommandUI();
}

// ---- File ---------------------------------------------------------------------

void CMainFrame::OnFileNew()
{
    if (m_busy || !FileCommands::CanNew(m_doc))
        return;
    // CanNew is asked a second time because the state may have changed while SaveModified dealt
    // with the old trace.
    if (!SaveModified() || !FileCommands::CanNew(m_doc))
        return;
    FileCommands::New(m_doc);
    // The new trace has no file, so Save must not offer the old name.
    m_tracePath.clear();
    // Widths the user gave columns last until File New.
    if (m_cmdList != nullptr)
        m_cmdList->ForgetUserWidths();
    UpdateCommandUI();
}

void CMainFrame::OnFileOpen()
{
    if (m_busy || !FileCommands::CanNew(m_doc))
        return;
    // The file is chosen before the old trace is offered for saving, so cancelling the choice has
    // no further effect.
    const std::optional<QString> path = m_dialogs->AskOpenPath(this);
    if (!path || !SaveModified())
        return;
    // As the recent files and the command line: a file read whole goes on
    // the recent-file list.
    if (OpenPath(*path))
        AddRecentFile(*path);
}

// Reads a trace file into the document and returns true only when it was read whole. It neither
// asks about unsaved changes nor touches the recent files; both are the caller's part.
bool CMainFrame::OpenPath(const QString& path)
{
    const std::string p = ToStd(QDir::toNativeSeparators(path));
    if (m_busy || !FileCommands::IsUsablePath(p))
        return false;
    // Reading a file clears the trace first: a file that cannot be read at
    // all is told of here, and the trace on screen stays.
    if (const TraceFileResult head = PeekTraceFile(p); !head.Ok()) {
        // Named in the command line's words ("T.qtr: unsupported trace file
        // version 151", "T.qtr: not a trace file (it is empty)"); the texts
        // of the system's errors name the file already.
        QString text = QString::fromUtf8(head.Message.c_str());
        // For these two codes the application has a text that names the file. When it has none,
        // the text from the peek is kept.
        if (head.Code == kTraceFileBadVersion || head.Code == kTraceFileEndOfFile) {
            if (const QString named = CVarnoltApp::StartFileProblem(path); !named.isEmpty())
                text = named;
        }
        m_dialogs->ShowFileError(this, text);
        return false;
    }
    // Set before the read because the progress object lets events run, and a command or device
    // notice must not change the document half way.
    m_busy = true;
    UpdateCommandUI();
    CFileProgress progress(this, QStringLiteral("Opening %1").arg(QFileInfo(path).fileName()));
    const TraceFileResult r = FileCommands::Open(m_doc, p,
                                                 [&progress](uint64_t done, uint64_t total) { progress(done, total); });
    m_busy = false;
    // Queued so that waiting device notices are applied after this method is done and m_busy is
    // off; with it on they would only be put back.
    QTimer::singleShot(0, this, &CMainFrame::ReplayDeviceEvents);
    // A file that cannot be opened or has an unknown version ends quietly;
    // a file that breaks off, or a system error while reading, is reported.
    if (!r.Ok() && r.Code != kTraceFileCannotOpen && r.Code != kTraceFileBadVersion)
        m_dialogs->ShowFileError(this, QString::fromUtf8(r.Message.c_str()));
    // After a read that failed no path is kept, so Save does not offer the name of a file whose
    // contents are not whole in the window.
    m_tracePath = r.Ok() ? QFileInfo(path).absoluteFilePath() : QString();
    UpdateCommandUI();
    return r.Ok();
}

// The way in for recent files: the old trace is offered for saving first, and the path joins the
// list only when the read succeeded. The checks run from left to right and stop at the first that
// fails.
bool CMainFrame::OpenDocumentFile(const QString& path)
{
    if (!FileCommands::CanNew(m_doc) || !SaveModified() || !OpenPath(path))
        return false;
    AddRecentFile(path);
    return true;
}

// Writes the trace to the path and returns whether that worked. As in OpenPath, m_busy covers the
// whole write, and device notices held back meanwhile are replayed afterwards.
bool CMainFrame::SaveTo(const QString& path)
{
    const std::string p = ToStd(QDir::toNativeSeparators(path));
    if (!FileCommands::IsUsablePath(p))
        return false;
    m_busy = true;
    UpdateCommandUI();
    CFileProgress progress(this, QStringLiteral("Saving %1").arg(QFileInfo(path).fileName()));
    const TraceFileResult r = FileCommands::Save(m_doc, p,
                                                 [&progress](uint64_t done, uint64_t total) { progress(done, total); });
    m_busy = false;
    QTimer::singleShot(0, this, &CMainFrame::ReplayDeviceEvents);
    // A file that cannot be opened is left unreported here; other failures are shown.
    if (!r.Ok() && r.Code != kTraceFileCannotOpen)
        m_dialogs->ShowFileError(this, QString::fromUtf8(r.Message.c_str()));
    // A failed save leaves the earlier path, so the next dialog still offers the file that exists.
    if (r.Ok())
        m_tracePath = QFileInfo(path).absoluteFilePath();
    UpdateCommandUI();
    return r.Ok();
}

void CMainFrame::OnFileSave()
{
    if (m_busy || !FileCommands::CanSave(m_doc))
        return;
    // The dialog offers the file the trace came from or was saved to.
    const std::optional<QString> path = m_dialogs->AskSavePathFor(this, m_tracePath);
    if (path)
        SaveTo(*path);
}

void CMainFrame::OnFileSaveAs()
{
    // Save As saves as Save does; the framework's command also puts the file
    // on the recent-file list.
    if (m_busy || !FileCommands::CanSave(m_doc))
        return;
    const std::optional<QString> path = m_dialogs->AskSavePathFor(this, m_tracePath);
    if (path && SaveTo(*path))
        AddRecentFile(*path);
}

// Callers pass the address of this one object to the dialogs, so a setting made in one is seen by
// the next. It is made when first needed.
QPrinter& CMainFrame::SetupPrinter()
{
    // The printer and options chosen in Print Setup, kept for every Print
    // and Print Preview that follows.
    if (!m_printer)
        m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_printer;
}

// Prints the text of a detail view if one is active and visible, otherwise the rows of the list.
// The same test in UpdateCommandUI enables the command.
void CMainFrame::OnFilePrint()
{
    if (m_busy)
        return;
    // While a detail view is the active view, Print is its own: it prints its text.
    if (CCmdEditView* v = FocusedDetailView()) {
#ifdef HAVE_VARNOLT_PRINT_QT
        TracePrinter::PrintText(this, v->toPlainText(), &SetupPrinter());
#else
        // Without the print module the text goes through Qt's own dialog and the view's print.
        QPrintDialog dlg(&SetupPrinter(), this);
        if (dlg.exec() == QDialog::Accepted)
            v->print(&SetupPrinter());
#endif
        return;
    }
    if (m_cmdList != nullptr && m_doc.CanPrint != 0) {
        SetupPrinter();  // the rows go to Print Setup's printer
        PrintRows(false);
    }
}

void CMainFrame::OnFilePrintPreview()
{
    // Print Preview always reaches the document, whatever view is active.
    if (m_busy || m_doc.CanPrint == 0)
        return;
    if (m_cmdList != nullptr) {
        SetupPrinter();
        PrintRows(true);
    }
}

void CMainFrame::OnFilePrintSetup()
{
    // The printer setup dialog: it chooses, it does not print, so its button
    // says "OK".
    QPrintDialog dlg(&SetupPrinter(), this);
    dlg.setObjectName(QStringLiteral("printSetup"));
    dlg.setWindowTitle(QStringLiteral("Print Setup"));
    dlg.setOption(QAbstractPrintDialog::PrintToFile, true);
    for (QDialogButtonBox* buttons : dlg.findChildren<QDialogButtonBox*>())
        if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
            ok->setText(QStringLiteral("OK"));
    // The dialog works directly on the shared printer, so there is no result to carry over from
    // here.
    dlg.exec();
}

void CMainFrame::OnAppExit()
{
    // Goes through closeEvent, which can still refuse while a file command runs or when
    // SaveModified does not agree.
    close();
}

// ---- recent files ---------------------------------------------------------------

void CMainFrame::LoadRecentFiles()
{
    QString file = m_options.settingsFile;
    if (file.isEmpty())
        file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/Local AppWizard-Generated Applications/Varnolt.ini");
    // The path in use is written back, so that SaveRecentFiles writes to the file that was read
    // here.
    m_options.settingsFile = file;
    QSettings s(file, QSettings::IniFormat);
    m_recent.clear();
    // Entries are numbered from 1. An empty one is skipped, so a gap closes up and is gone at the
    // next save.
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const QString f = s.value(QStringLiteral("Recent File List/File%1").arg(i)).toString();
        if (!f.isEmpty())
            m_recent << f;
    }
}

void CMainFrame::SaveRecentFiles() const
{
    QSettings s(m_options.settingsFile, QSettings::IniFormat);
    // The whole group goes first; otherwise a list that shrank from four files to two would leave
    // File3 and File4 behind.
    s.remove(QStringLiteral("Recent File List"));
    for (int i = 0; i < m_recent.size(); ++i)
        s.setValue(QStringLiteral("Recent File List/File%1").arg(i + 1), m_recent[i]);
}

void CMainFrame::AddRecentFile(const QString& path)
{
    // The full path is stored, so a file opened by a relative and by an absolute name is one entry
    // and remains valid from another folder.
    const QString full = QFileInfo(path).absoluteFilePath();
    m_recent.removeAll(full);
    m_recent.prepend(full);
    while (m_recent.size() > kRecentFileCount)
        m_recent.removeLast();
    SaveRecentFiles();
    RebuildRecentMenu();
}

// Replaces the recent-file entries with new ones made from m_recent. They are kept in
// m_recentActions in the same order, so index 0 is the newest.
void CMainFrame::RebuildRecentMenu()
{
    for (QAction* a : m_recentActions) {
        m_fileMenu->removeAction(a);
        m_actions.erase(a->data().toInt());
        delete a;
    }
    m_recentActions.clear();
    QAction* placeholder = Action(ID_FILE_MRU_FILE1);
    // The placeholder shows only while the list is empty.
    placeholder->setVisible(m_recent.isEmpty());
    for (int i = 0; i < m_recent.size(); ++i) {
        const QString path = m_recent[i];
        // The ampersand makes the number the entry's access key: the first file reads "&1 "
        // followed by its path.
        auto* a = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(QDir::toNativeSeparators(path)), this);
        a->setData(ID_FILE_MRU_FILE1 + 100 + i);
        a->setStatusTip(QStringLiteral("Open this document"));
        // The path is captured by value, because m_recent is reordered when a file is opened.
        connect(a, &QAction::triggered, this, [this, path] {
            if (!m_busy)
                OpenDocumentFile(path);
        });
        m_fileMenu->insertAction(m_recentAnchor, a);
        m_recentActions.push_back(a);
    }
}

// ---- Edit -------------------------------------------------------------------------

void CMainFrame::OnEditUndo()
{
    // An active detail view answers on its own text and the document is left alone. Cut, Copy and
    // Paste below follow the same pattern.
    if (CCmdEditView* v = FocusedDetailView())
        return v->EditUndo();
    if (EditCommands::CanUndo(m_doc))
        EditCommands::Undo(m_doc);
    UpdateCommandUI();
}

void CMainFrame::OnEditCut()
{
    if (CCmdEditView* v = FocusedDetailView())
        return v->EditCut();
    // Cut is tied to CanCopy, the same condition that enables it in UpdateCommandUI.
    if (EditCommands::CanCopy(m_doc))
        EditCommands::Cut(m_doc);
    UpdateCommandUI();
}

void CMainFrame::OnEditCopy()
{
    if (CCmdEditView* v = FocusedDetailView())
        return v->EditCopy();
    if (EditCommands::CanCopy(m_doc))
        EditCommands::Copy(m_doc);
    UpdateCommandUI();
}

void CMainFrame::OnEditPaste()
{
    if (CCmdEditView* v = FocusedDetailView())
        return v->EditPaste();
    // Tested again here, since the clipboard may have changed since the command was last enabled.
    if (EditCommands::CanPaste(m_doc))
        EditCommands::Paste(m_doc);
    UpdateCommandUI();
}

// ---- View, Monitor, Help ----------------------------------------------------------

void CMainFrame::OnViewToolbar()
{
    // A hidden bar is shown and a shown one hidden; UpdateCommandUI then sets the check mark from
    // the new state.
    m_toolBar->setVisible(m_toolBar->isHidden());
    UpdateCommandUI();
}

void CMainFrame::OnViewStatusBar()
{
    statusBar()->setVisible(statusBar()->isHidden());
    UpdateCommandUI();
}

// True when the document can start at once, or when it could after going back from a file's
// readers to those of the machine.
bool CMainFrame::CanStartRecording() const
{
    if (m_doc.OnUpdateMonitorStart())
        return true;
    // A file's trace is showing (its readers are the active ones): Start
    // goes back to the readers of this machine first, as File New does.
    const IReader* system = m_doc.GetSystemReaders();
    // The second way needs system readers that are not the active ones, at least one reader, none
    // of them monitored yet, and a live source.
    return system != nullptr && m_doc.GetReaders() != system && system->GetCount() > 0 && !system->AnyMonitored() &&
           system->IsLive();
}

void CMainFrame::OnMonitorStart()
{
    if (m_busy || !CanStartRecording())
        return;
    // Start begins a new trace.
    if (!SaveModified() || !CanStartRecording())
        return;
    // The document refuses while a file's readers are active. New brings the machine's readers
    // back, and then the document is asked once more.
    if (!m_doc.OnUpdateMonitorStart()) {
        FileCommands::New(m_doc);
        if (!m_doc.OnUpdateMonitorStart()) {
            UpdateCommandUI();
            return;
        }
    }
    // The recording is a new trace with no file yet, so the old name is not offered when it is
    // saved.
    m_tracePath.clear();
    m_doc.OnMonitorStart();
    UpdateCommandUI();
}

void CMainFrame::OnMonitorStop()
{
    if (m_busy || !m_doc.OnUpdateMonitorStop())
        return;
    m_doc.OnMonitorStop();
    UpdateCommandUI();
}

// Called by the idle timer. It ends a recording whose journal reports an error and tells the user,
// so that recording does not go on without its journal.
void CMainFrame::CheckRecordingJournal()
{
    CJournalWriter* journal = m_doc.GetJournal();
    if (m_busy || journal == nullptr || !m_doc.OnUpdateMonitorStop())
        return;
    // The writer's own error comes first: it is known even when no record
    // has arrived since the write failed.
    int err = journal->Error();
    if (err == 0)
        err = m_doc.JournalError();
    if (err == 0)
        return;
    // Copied before the stop, because the journal is not to be relied on once the recording has
    // ended.
    const std::string path = journal->Path();
    // The stop writes the summary and names the journal in the message log.
    m_doc.OnMonitorStop();
    UpdateCommandUI();
    // Counted after the stop, so the message gives the number of items that are in the window.
    const size_t items = m_doc.GetItemCount();
    m_dialogs->ShowFileError(
        this, QStringLiteral("The recording stopped: its journal cannot be written.\n%1\n"
                             "The %2 item%3 recorded until then are in the window: save them on another disk.")
                  .arg(QString::fromStdString(FileErrorText(err, path)))
                  .arg(items)
                  .arg(items == 1 ? "" : "s"));
}

void CMainFrame::OnAppAbout()
{
    CAboutDlg dlg(this);
    dlg.exec();
}

// Moves the focus by one step, +1 or -1, round the device tree, the list and the view of the
// active tab. Panes that do not exist are passed over.
void CMainFrame::FocusPane(int step)
{
    QWidget* panes[] = {m_deviceView, m_cmdList,
                        m_tabWnd != nullptr ? m_tabWnd->TabView(m_tabWnd->GetActiveTab()) : nullptr};
    int cur = -1;
    // The current pane is the active one or the one with the focus. If two match, the later one
    // counts.
    for (int i = 0; i < 3; ++i)
        if (panes[i] != nullptr && (panes[i] == m_activeView || panes[i]->hasFocus()))
            cur = i;
    for (int k = 1; k <= 3; ++k) {
        // Adding 3 keeps the index from going negative: from pane 0, step -1 gives (0 - 1 + 3) % 3
        // = 2. With no current pane the count begins at 0, so a forward step reaches the list.
        QWidget* next = panes[((cur < 0 ? 0 : cur) + step * k + 3) % 3];
        if (next != nullptr) {
            next->setFocus(Qt::OtherFocusReason);
            // The focus alone does not change the active view, so it is set here as a click would.
            m_activeView = next;
            UpdateCommandUI();
            return;
        }
    }
}

void CMainFrame::OnNextPane()
{
    FocusPane(1);
}

void CMainFrame::OnPrevPane()
{
    FocusPane(-1);
}

// ---- device notifications -------------------------------------------------------

void CMainFrame::OnDeviceChangeEvent(int removed)
{
    // Only the values 0 and 1 are acted on; any other notice is dropped.
    if (removed != 0 && removed != 1)
        return;
    // A file being read or written is finished first; the notice follows.
    if (m_busy) {
        // Kept in order of arrival, since a removal and an arrival swapped round would end in
        // another state.
        m_deferredDeviceEvents.push_back(removed);
        return;
    }
    ApplyDeviceChange(m_doc, removed);
    if (m_toolBar != nullptr)
        m_toolBar->update();
    UpdateCommandUI();
}

void CMainFrame::ReplayDeviceEvents()
{
    std::vector<int> events;
    // The queue is emptied before the loop. If a command is running again, OnDeviceChangeEvent
    // puts the notices back into it, and that must not alter the vector being walked.
    events.swap(m_deferredDeviceEvents);
    for (int removed : events)
        OnDeviceChangeEvent(removed);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // A close in the middle of a file command would take the document from under it, so it is
    // refused, as it is when SaveModified returns false.
    if (m_busy || !SaveModified()) {
        event->ignore();
        return;
    }
    // Stops a running recording (its summary is written) and clears the trace.
    m_watch.reset();
    m_doc.OnCloseDocument();
    event->accept();
}
