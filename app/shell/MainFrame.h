// CMainFrame: the main window. Menu, toolbar and status bar; the reader tree
// and the command list side by side over the tab window (History, Command,
// Send, Receive); the commands routed to the document and their enable
// handlers; reader arrival and removal handed to the document.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <deque>
#include <vector>

#include <map>
#include <memory>
#include <optional>

#include "text/TimeDisplay.h"
#include "views/ViewHost.h"

class CVarnoltDoc;
class CAnalysisJob;
class CSessionsPane;
class CStatsWindow;
class QDockWidget;
class CDeviceView;
class CCmdListView;
class CCmdEditView;
class CErrorListView;
class CTabWnd;
class CDecodeView;
class CFindBar;
class CFilterBar;
class IFileDialogs;
class CQtClipboard;
class IDeviceWatch;
class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QTimer;
class QToolBar;
class QPrinter;
class QModelIndex;
class QMimeData;

struct PaneSizes {
    int upper = 0;
    int lower = 0;
    int left = 0;
    int right = 0;
};

class CMainFrame : public QMainWindow, public IViewHost {
    Q_OBJECT
public:
    struct Options {
        // Dialogs and message boxes of the File commands; the platform's own
        // when nullptr.
        IFileDialogs* dialogs = nullptr;
        // Where the recent-file list is kept; the user's settings when empty.
        QString settingsFile;
        // Whether to follow reader arrival and removal of the platform.
        bool watchDevices = true;
        // How often the enable handlers run while the program is idle (ms).
        int idleUpdateMs = 100;
    };

    explicit CMainFrame(CVarnoltDoc& doc);
    CMainFrame(CVarnoltDoc& doc, const Options& options);
    ~CMainFrame() override;

    // Row and column sizes of the panes for a client area.
    static PaneSizes ComputePaneSizes(QSize client);
    // Applies the proportions to both splitters (at every resize).
    void ApplyPaneProportions();

    // Runs the enable handlers of every command (as the framework does when
    // idle).
    void UpdateCommandUI();
    // The action of a command id (menu item, toolbar button, accelerator).
    QAction* Action(int commandId) const;
    // Runs a command as the menu, toolbar or an accelerator would: only when
    // its enable handler allows it.
    void RunCommand(int commandId);

    // Opens a file as File Open does after its dialog (command line, recent
    // files). Returns whether the whole file was read.
    bool OpenPath(const QString& path);
    // The framework's way of opening a file (the command line, the recent
    // files): as OpenPath, and a file read whole goes on the recent-file list.
    bool OpenDocumentFile(const QString& path);
    // Before a trace with unsaved items is thrown away: asks "Save the
    // trace?" and saves when told to. true when the caller may go on (saved,
    // discarded, or nothing to lose); false to leave everything as it was.
    bool SaveModified();
    // A reader arrived (0) or went away (1): on the user-interface thread.
    void OnDeviceChangeEvent(int removed);
    // The recent-file list, newest first.
    QStringList RecentFiles() const { return m_recent; }

    CVarnoltDoc& Document() const { return m_doc; }
    CDeviceView* DeviceView() const { return m_deviceView; }
    CCmdListView* CmdList() const { return m_cmdList; }
    CTabWnd* TabWnd() const { return m_tabWnd; }
    CDecodeView* DecodeView() const { return m_decode; }
    CErrorListView* MessageLog() const { return m_log; }
    CCmdEditView* DetailView(int id) const;
    QSplitter* OuterSplitter() const { return m_outer; }
    QSplitter* InnerSplitter() const { return m_inner; }
    QToolBar* ToolBar() const { return m_toolBar; }
    // The printer of Print Setup, used by Print and Print Preview.
    QPrinter& SetupPrinter();
    CFindBar* FindBar() const { return m_findBar; }
    CFilterBar* FilterBar() const { return m_filterBar; }
    // The status bar's count panes: rows (shown / total while filtered),
    // selected rows, and items per second while a recording runs.
    QLabel* RowsPane() const { return m_rowsPane; }
    QLabel* SelectedPane() const { return m_selectedPane; }
    QLabel* RatePane() const { return m_ratePane; }
    // The active view: the pane last clicked into or reached with F6.
    QWidget* ActiveView() const { return m_activeView; }
    // Shows and selects the row of that item number; false (and a word in
    // the status bar) when no row shown has it.
    bool GoToItem(uint32_t itemId);
    // The file a drag carries that the window would open, or an empty text.
    static QString DroppedTracePath(const QMimeData* data);
    // The list's context menu while it is open (for tests), else nullptr.
    QMenu* ListContextMenu() const { return m_contextMenu; }
    // View > Sessions and View > Statistics (MainFrameAnalysis.cpp): the
    // analysis of the rows shown, its pane (in a dock beside the list) and
    // its window (made when first shown).
    CAnalysisJob* AnalysisJob() const { return m_analysisJob; }
    CSessionsPane* SessionsPane() const { return m_sessionsPane; }
    QDockWidget* SessionsDock() const { return m_sessionsDock; }
    CStatsWindow* StatsWindow() const { return m_statsWindow; }

    // IViewHost
    const ReaderInfo* GetReader(uint32_t index) override;
    IView* GetView(int kind) override;
    void ShowCommandTab() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Trace files and journals dropped on the window are opened (after the
    // save question).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreatePanes();
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    QAction* AddAction(int id, const QString& text, const QString& prompt, void (CMainFrame::*handler)());
    void RebuildRecentMenu();
    void AddRecentFile(const QString& path);
    void LoadRecentFiles();
    void SaveRecentFiles() const;
    CCmdEditView* FocusedDetailView() const;
    void FocusPane(int step);
    bool SaveTo(const QString& path);
    // Start is offered: the readers of this machine can be recorded, also
    // while a file's trace (and its readers) is showing.
    bool CanStartRecording() const;
    void ReplayDeviceEvents();
    // Find, filter, follow and highlight (MainFrameView.cpp).
    QWidget* CreateListPane();
    void CreateViewActions();
    void CreateCountPanes();
    void UpdateViewCommandUI();
    void UpdateCountPanes();
    void LoadFilterHistory();
    void SaveFilterHistory() const;
    void PrintRows(bool preview);
    // Analysis commands, columns, time display (MainFrameListCommands.cpp).
    void CreateListActions();
    void AddListMenus(QMenu* edit, QMenu* view);
    void ConnectListViews();
    void UpdateListCommandUI();
    void LoadListSettings();
    void SaveListSettings() const;
    void OnListContextMenu(const QModelIndex& index, const QPoint& globalPos);
    void OnEditGoToItem();
    void OnEditGoToPaired();
    void OnEditMark();
    void OnEditNextMark();
    void OnEditPreviousMark();
    void OnEditCopyText();
    void OnEditCopyHex();
    void OnTimeDisplay(TimeDisplay display);
    // Sessions and statistics (MainFrameAnalysis.cpp).
    void CreateAnalysisActions();
    void AddAnalysisMenu(QMenu* view);
    void OnViewSessions();
    void OnViewStatistics();
    bool AnalysisShown() const;
    void RefreshAnalysis();
    void CatchUpAnalysis();
    void ScheduleAnalysis(bool appendOnly);
    void SelectListRows(const std::vector<size_t>& rows);
    void FilterToExpression(const QString& expression);

    // Command handlers.
    void OnFileNew();
    void OnFileOpen();
    void OnFileSave();
    void OnFileSaveAs();
    void OnFileExport();  // in shell/ExportCommand.cpp
    void OnFilePrint();
    void OnFilePrintPreview();
    void OnFilePrintSetup();
    void OnAppExit();
    void OnEditUndo();
    void OnEditCut();
    void OnEditCopy();
    void OnEditPaste();
    void OnViewToolbar();
    void OnViewStatusBar();
    void OnMonitorStart();
    void OnMonitorStop();
    // A recording whose journal can no longer be written (a full disk) is
    // stopped as soon as that is known, and the user is told at once.
    void CheckRecordingJournal();
    void OnAppAbout();
    void OnNextPane();
    void OnPrevPane();
    void OnEditFind();
    void OnEditFindNext();
    void OnEditFindPrevious();
    void OnViewFilter();
    void OnViewFollowNewRows();
    void OnViewHighlightFailures();

    CVarnoltDoc& m_doc;
    Options m_options;
    std::unique_ptr<IFileDialogs> m_ownDialogs;
    IFileDialogs* m_dialogs = nullptr;

    QSplitter* m_outer = nullptr;
    QSplitter* m_inner = nullptr;
    CTabWnd* m_tabWnd = nullptr;
    CErrorListView* m_log = nullptr;
    CCmdEditView* m_detail[3] = {nullptr, nullptr, nullptr};
    CDecodeView* m_decode = nullptr;  // the "Decode" tab after the four others
    CDeviceView* m_deviceView = nullptr;
    CCmdListView* m_cmdList = nullptr;
    bool m_panesCreated = false;
    QPointer<QWidget> m_activeView;

    QToolBar* m_toolBar = nullptr;
    QLabel* m_ready = nullptr;
    CFindBar* m_findBar = nullptr;
    CFilterBar* m_filterBar = nullptr;
    QLabel* m_rowsPane = nullptr;
    QLabel* m_selectedPane = nullptr;
    QLabel* m_ratePane = nullptr;
    // (ms of the clock below, rows) now and then while recording.
    std::deque<std::pair<qint64, size_t>> m_rateSamples;
    static constexpr qint64 kRateSampleMs = 250;
    static constexpr qint64 kRateSpanMs = 5000;
    QElapsedTimer m_rateClock;
    std::map<int, QAction*> m_actions;
    QMenu* m_fileMenu = nullptr;
    QAction* m_recentAnchor = nullptr;  // the separator after the recent files
    std::vector<QAction*> m_recentActions;
    QStringList m_recent;
    QString m_tracePath;  // the file the trace came from or was saved to
    QMenu* m_columnsMenu = nullptr;
    QMenu* m_contextMenu = nullptr;
    bool m_listSettingsLoaded = false;
    bool m_busy = false;                      // a File command with progress is running
    QString m_exportFolder;                   // where the last export went
    std::vector<int> m_deferredDeviceEvents;  // notices that came meanwhile

    CAnalysisJob* m_analysisJob = nullptr;
    CSessionsPane* m_sessionsPane = nullptr;
    QDockWidget* m_sessionsDock = nullptr;
    CStatsWindow* m_statsWindow = nullptr;
    QTimer* m_analysisTimer = nullptr;
    bool m_analysisAppendOnly = true;  // what the timer has to do

    QMetaObject::Connection m_focusConnection;
    std::unique_ptr<QPrinter> m_printer;
    std::unique_ptr<CQtClipboard> m_clipboard;
    std::unique_ptr<IDeviceWatch> m_watch;
};
