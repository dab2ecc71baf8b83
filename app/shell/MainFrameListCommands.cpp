// The main window's commands for analysis: Go to Item, marks, Copy as Text
// and as Hex, Go to Paired Item, View > Columns and View > Time Display,
// the list's and the decode tree's context menus, and the list's settings.
#include "shell/MainFrame.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFilePeek.h"
#include "shell/ListCommandIds.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "store/TraceItem.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"

namespace {
// Carries the list's commands from their actions to the list view, the filter bar and the settings
// file. CreateListActions registers the actions by id, and AddListMenus and UpdateListCommandUI
// look them up later, so it has to run first. Handlers test the list and m_busy again when they
// run instead of relying on the enabled state alone. Filter expressions from the decode tree or a
// cell go to the filter bar, either applied or just prepared. Column layout and time display are
// read once and written back when they change. A dropped file is checked by its content and opened
// after the drop has ended.
const QString kListGroup = QStringLiteral("Command List");

// One entry for each time display. The action, the menu entry and the check mark are all made by
// loops over this table, so a new choice is added here and gets all three.
struct TimeChoice {
    int id;
    TimeDisplay display;
    const char* text;
    const char* prompt;
    Qt::Key key;
};
constexpr TimeChoice kTimeChoices[] = {
    {ID_VIEW_TIME_OF_DAY, TimeDisplay::TimeOfDay, "Time of &Day\tCtrl+Alt+1",
     "Show the time of day of each item\nTime of Day", Qt::Key_1},
    {ID_VIEW_TIME_DATE, TimeDisplay::DateAndTime, "&Date and Time\tCtrl+Alt+2",
     "Show the date and time of each item\nDate and Time", Qt::Key_2},
    {ID_VIEW_TIME_SINCE_FIRST, TimeDisplay::SinceFirst, "Seconds Since &First Item\tCtrl+Alt+3",
     "Show the seconds since the first item\nSince First Item", Qt::Key_3},
    {ID_VIEW_TIME_SINCE_PREVIOUS, TimeDisplay::SincePrevious, "Seconds Since &Previous Item\tCtrl+Alt+4",
     "Show the seconds since the previous item shown\nSince Previous Item", Qt::Key_4},
};
}  // namespace

void CMainFrame::CreateListActions()
{
    using K = QKeySequence;
    // The key stands twice, as text after the tab for the menu and in setShortcut for the key
    // itself. Both have to be changed together, here and in the actions below.
    AddAction(ID_EDIT_GO_TO_ITEM, QStringLiteral("&Go to Item...\tCtrl+G"),
              QStringLiteral("Go to the row of an item number\nGo to Item"), &CMainFrame::OnEditGoToItem)
        ->setShortcut(K(Qt::CTRL | Qt::Key_G));
    AddAction(ID_EDIT_GO_TO_PAIRED, QStringLiteral("Go to Pai&red Item\tCtrl+Shift+G"),
              QStringLiteral("Go to the item this one pairs with (GET RESPONSE, chaining)\nGo to Paired Item"),
              &CMainFrame::OnEditGoToPaired)
        ->setShortcut(K(Qt::CTRL | Qt::SHIFT | Qt::Key_G));
    AddAction(ID_EDIT_MARK, QStringLiteral("&Mark/Unmark\tCtrl+M"),
              QStringLiteral("Mark the selected rows, or unmark them\nMark"), &CMainFrame::OnEditMark)
        ->setShortcut(K(Qt::CTRL | Qt::Key_M));
    AddAction(ID_EDIT_NEXT_MARK, QStringLiteral("Next Mar&ked Item\tCtrl+Shift+N"),
              QStringLiteral("Go to the next marked row\nNext Marked"), &CMainFrame::OnEditNextMark)
        ->setShortcut(K(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    AddAction(ID_EDIT_PREVIOUS_MARK, QStringLiteral("Previous Marke&d Item\tCtrl+Shift+B"),
              QStringLiteral("Go to the previous marked row\nPrevious Marked"), &CMainFrame::OnEditPreviousMark)
        ->setShortcut(K(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    AddAction(ID_EDIT_COPY_TEXT, QStringLiteral("Copy as Te&xt\tCtrl+Shift+C"),
              QStringLiteral("Copy the selected rows' cells as text\nCopy as Text"), &CMainFrame::OnEditCopyText)
        ->setShortcut(K(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    AddAction(ID_EDIT_COPY_HEX, QStringLiteral("Copy as &Hex\tCtrl+Shift+H"),
              QStringLiteral("Copy the selected rows' data as hex\nCopy as Hex"), &CMainFrame::OnEditCopyHex)
        ->setShortcut(K(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    // An action group is exclusive by default, so checking one time display unchecks the one
    // before.
    auto* group = new QActionGroup(this);
    for (const TimeChoice& t : kTimeChoices) {
        // No handler is passed, because AddAction takes only handlers without arguments and
        // OnTimeDisplay needs the choice. The lambda below holds its own copy of it.
        QAction* a = AddAction(t.id, QString::fromUtf8(t.text), QString::fromUtf8(t.prompt), nullptr);
        a->setShortcut(K(Qt::CTRL | Qt::ALT | t.key));
        a->setCheckable(true);
        a->setActionGroup(group);
        const TimeDisplay d = t.display;
        connect(a, &QAction::triggered, this, [this, d] { OnTimeDisplay(d); });
    }
    AddAction(ID_VIEW_LAYOUT_CLASSIC, QStringLiteral("&Classic Layout"),
              QStringLiteral("The twenty columns in their order\nClassic Layout"), nullptr);
    AddAction(ID_VIEW_LAYOUT_ANALYSIS, QStringLiteral("&Analysis Layout"),
              QStringLiteral("Item, Time, Reader, Info, Cmd. ret, Duration first\nAnalysis Layout"), nullptr);
    connect(Action(ID_VIEW_LAYOUT_CLASSIC), &QAction::triggered, this, [this] {
        if (m_cmdList != nullptr)
            m_cmdList->SetColumnLayout(CCmdListView::ClassicLayout());
    });
    connect(Action(ID_VIEW_LAYOUT_ANALYSIS), &QAction::triggered, this, [this] {
        if (m_cmdList != nullptr)
            m_cmdList->SetColumnLayout(CCmdListView::AnalysisLayout());
    });
}

void CMainFrame::AddListMenus(QMenu* edit, QMenu* view)
{
    edit->addSeparator();
    for (int id : {ID_EDIT_GO_TO_ITEM, ID_EDIT_GO_TO_PAIRED, ID_EDIT_MARK, ID_EDIT_NEXT_MARK, ID_EDIT_PREVIOUS_MARK})
        edit->addAction(Action(id));
    edit->addSeparator();
    for (int id : {ID_EDIT_COPY_TEXT, ID_EDIT_COPY_HEX})
        edit->addAction(Action(id));

    view->addSeparator();
    m_columnsMenu = view->addMenu(QStringLiteral("&Columns"));
    m_columnsMenu->setObjectName(QStringLiteral("columnsMenu"));
    // Filled anew at each opening, since the entries depend on the column of the current cell.
    // Without a current cell, column 0 is taken.
    connect(m_columnsMenu, &QMenu::aboutToShow, this, [this] {
        m_columnsMenu->clear();
        if (m_cmdList == nullptr)
            return;
        // Moving acts on the column of the list's current cell.
        const QString at = m_cmdList->ColumnKey(m_cmdList->currentIndex().isValid() ? m_cmdList->currentIndex().column()
                                                                                    : 0);
        m_cmdList->FillColumnsMenu(m_columnsMenu, at);
    });
    QMenu* time = view->addMenu(QStringLiteral("Time &Display"));
    time->setObjectName(QStringLiteral("timeDisplayMenu"));
    for (const TimeChoice& t : kTimeChoices)
        time->addAction(Action(t.id));
    // Brings the check mark and the enabled state up to date just before the entries are seen.
    connect(time, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
    // The panes by keyboard, listed with their keys.
    view->addSeparator();
    view->addAction(Action(ID_NEXT_PANE));
    view->addAction(Action(ID_PREV_PANE));
}

// Connects only the views that exist when it is called, so the panes have to be made before.
void CMainFrame::ConnectListViews()
{
    setAcceptDrops(true);
    if (m_cmdList != nullptr) {
        connect(m_cmdList, &CCmdListView::contextMenuAt, this, &CMainFrame::OnListContextMenu);
        // Changes reported before LoadListSettings has finished are not saved. It applies the
        // columns before it reads the time display, and a save in between would write the list's
        // current time display over the stored one.
        connect(m_cmdList, &CCmdListView::columnsChanged, this, [this] {
            if (m_listSettingsLoaded)
                SaveListSettings();
        });
    }
    if (m_decode != nullptr) {
        // The view's apply flag chooses between filtering at once and only placing the expression
        // in the filter bar. An empty expression leaves the filter as it is.
        connect(m_decode, &CDecodeView::filterRequested, this, [this](const QString& expression, bool apply) {
            if (m_filterBar == nullptr || expression.isEmpty())
                return;
            if (apply)
                m_filterBar->Apply(expression);
            else
                m_filterBar->Prepare(expression);
            UpdateCommandUI();
        });
        connect(m_decode, &CDecodeView::itemLinkActivated, this, [this](uint32_t itemId) { GoToItem(itemId); });
    }
}

void CMainFrame::LoadListSettings()
{
    if (m_cmdList == nullptr)
        return;
    QSettings s(m_options.settingsFile, QSettings::IniFormat);
    const QString layout = s.value(kListGroup + QStringLiteral("/Columns")).toString();
    if (!layout.isEmpty())
        m_cmdList->SetColumnLayoutText(layout);  // a layout that cannot be read: Classic stays
    // A missing entry or text that is no number gives 0. A number outside the range, such as -1,
    // is ignored and the list keeps its display. SincePrevious is taken as the last value of the
    // enum, so a value added after it needs this bound moved.
    const int time = s.value(kListGroup + QStringLiteral("/Time Display"), 0).toInt();
    if (time >= 0 && time <= static_cast<int>(TimeDisplay::SincePrevious))
        m_cmdList->SetTimeDisplay(static_cast<TimeDisplay>(time));
    // Set last, because from here on column changes are written back.
    m_listSettingsLoaded = true;
}

// Both keys have to match those in LoadListSettings. The time display is stored as its enum
// number, so reordering the enum would change what existing settings mean.
void CMainFrame::SaveListSettings() const
{
    if (m_cmdList == nullptr)
        return;
    QSettings s(m_options.settingsFile, QSettings::IniFormat);
    s.setValue(kListGroup + QStringLiteral("/Columns"), m_cmdList->ColumnLayoutText());
    s.setValue(kListGroup + QStringLiteral("/Time Display"), static_cast<int>(m_cmdList->GetTimeDisplay()));
}

void CMainFrame::UpdateListCommandUI()
{
    // Layouts and time displays need only a list, even an empty one. The other commands also need
    // at least one row, and all are off while a File command is running.
    const bool list = m_cmdList != nullptr && !m_busy;
    const bool rows = list && m_cmdList->RowCount() > 0;
    const bool selected = list && m_cmdList->GetSelectedItem(0) != nullptr;
    auto set = [this](int id, bool on) {
        if (QAction* a = Action(id))
            a->setEnabled(on);
    };
    // Offered while the list has rows (the handlers look at the selection
    // when they run, so a key right after a click finds them on).
    (void)selected;
    set(ID_EDIT_GO_TO_ITEM, rows);
    set(ID_EDIT_GO_TO_PAIRED, rows);
    set(ID_EDIT_MARK, rows);
    set(ID_EDIT_NEXT_MARK, rows);
    set(ID_EDIT_PREVIOUS_MARK, rows);
    set(ID_EDIT_COPY_TEXT, rows);
    set(ID_EDIT_COPY_HEX, rows);
    set(ID_VIEW_LAYOUT_CLASSIC, list);
    set(ID_VIEW_LAYOUT_ANALYSIS, list);
    for (const TimeChoice& t : kTimeChoices) {
        set(t.id, list);
        // The check mark follows what the list really uses, so it is also right after the settings
        // were loaded and not only after a click.
        if (QAction* a = Action(t.id))
            a->setChecked(m_cmdList != nullptr && m_cmdList->GetTimeDisplay() == t.display);
    }
}

bool CMainFrame::GoToItem(uint32_t itemId)
{
    if (m_cmdList == nullptr)
        return false;
    const int row = m_cmdList->RowOfItem(itemId);
    if (row < 0) {
        // Only a filtered list can hide an item, so all rows are searched just in that case. The
        // result only chooses the message; the filter is not changed to bring the item into view.
        const bool hidden = m_cmdList->IsFiltered() &&
                            std::any_of(m_cmdList->AllRows().begin(), m_cmdList->AllRows().end(),
                                        [itemId](const CItemRef& i) { return i.ItemId() == itemId; });
        statusBar()->showMessage(hidden ? QStringLiteral("Item %1 is hidden by the filter").arg(itemId)
                                        : QStringLiteral("No item %1 in the list").arg(itemId),
                                 5000);
        return false;
    }
    // The list also gets the focus and becomes the active view, so that the keys and commands that
    // follow act on the row just reached, even when the jump came from a link in the decode tree.
    m_cmdList->GoToRow(row);
    m_cmdList->setFocus(Qt::OtherFocusReason);
    m_activeView = m_cmdList;
    return true;
}

void CMainFrame::OnEditGoToItem()
{
    if (m_cmdList == nullptr || m_busy || m_cmdList->RowCount() == 0)
        return;
    QInputDialog dlg(this);
    dlg.setObjectName(QStringLiteral("goToItem"));
    dlg.setWindowTitle(QStringLiteral("Go to Item"));
    dlg.setLabelText(QStringLiteral("&Item number:"));
    dlg.setInputMode(QInputDialog::TextInput);
    // Without a current cell row() is -1, and max turns that into 0, so the dialog offers the
    // first row's number.
    if (const CTraceItem* cur = m_cmdList->RowItem(std::max(0, m_cmdList->currentIndex().row())))
        dlg.setTextValue(QString::number(cur->ItemId));
    if (dlg.exec() != QDialog::Accepted)
        return;
    // Decimal as the "Item" column shows it (leading zeros allowed).
    bool ok = false;
    // Base 10 is given so that leading zeros do not mean octal: "0042" is item 42, and "0x10" is
    // refused. Item numbers have 32 bits, so 4294967295 is the largest accepted and 4294967296 is
    // refused before the cast could cut it down to 0.
    const qulonglong n = dlg.textValue().trimmed().toULongLong(&ok, 10);
    if (!ok || n > 0xFFFFFFFFull) {
        // At most 40 characters of the input are repeated, so that a long paste does not fill the
        // status bar.
        statusBar()->showMessage(QStringLiteral("Not an item number: %1").arg(dlg.textValue().left(40)), 5000);
        return;
    }
    GoToItem(static_cast<uint32_t>(n));
}

void CMainFrame::OnEditGoToPaired()
{
    if (m_cmdList == nullptr || m_busy)
        return;
    // No current row and a row without a partner both end as -1 and give the same message.
    const int row = m_cmdList->currentIndex().isValid() ? m_cmdList->currentIndex().row() : -1;
    const int other = row >= 0 ? m_cmdList->PairedRow(row) : -1;
    if (other < 0) {
        statusBar()->showMessage(QStringLiteral("This item pairs with no other item shown"), 5000);
        return;
    }
    m_cmdList->GoToRow(other);
}

void CMainFrame::OnEditMark()
{
    if (m_cmdList != nullptr && !m_busy)
        m_cmdList->ToggleMarkSelected();
    UpdateCommandUI();
}

void CMainFrame::OnEditNextMark()
{
    if (m_cmdList == nullptr || m_busy)
        return;
    // The argument gives the direction, true for forward and false for backward. A negative row
    // means there is no mark to go to, and the current row stays.
    if (const int r = m_cmdList->NextMarkedRow(true); r >= 0)
        m_cmdList->GoToRow(r);
}

void CMainFrame::OnEditPreviousMark()
{
    if (m_cmdList == nullptr || m_busy)
        return;
    if (const int r = m_cmdList->NextMarkedRow(false); r >= 0)
        m_cmdList->GoToRow(r);
}

void CMainFrame::OnEditCopyText()
{
    // An empty text is not copied, so using the command with nothing to copy leaves the
    // clipboard's content in place.
    if (m_cmdList != nullptr && !m_busy)
        if (const QString t = m_cmdList->SelectedRowsText(); !t.isEmpty())
            QApplication::clipboard()->setText(t);
}

void CMainFrame::OnEditCopyHex()
{
    if (m_cmdList != nullptr && !m_busy)
        if (const QString t = m_cmdList->SelectedRowsHex(); !t.isEmpty())
            QApplication::clipboard()->setText(t);
}

void CMainFrame::OnTimeDisplay(TimeDisplay display)
{
    if (m_cmdList == nullptr)
        return;
    // The list is changed first, because SaveListSettings and UpdateCommandUI both read the
    // display back from it.
    m_cmdList->SetTimeDisplay(display);
    SaveListSettings();
    UpdateCommandUI();
}

// Builds the menu for the cell clicked. An invalid index, a click beside the rows, still opens it,
// but with both filter entries off and no column handed to the Columns submenu.
void CMainFrame::OnListContextMenu(const QModelIndex& index, const QPoint& globalPos)
{
    if (m_cmdList == nullptr || m_busy)
        return;
    // The menu shares actions with the Edit menu, so their enabled state has to be current before
    // it opens.
    UpdateCommandUI();
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("listContextMenu"));
    const QString expression = index.isValid() ? m_cmdList->CellFilterExpression(index.row(), index.column())
                                               : QString();
    QAction* apply = menu.addAction(QStringLiteral("&Apply as Filter"));
    QAction* prepare = menu.addAction(QStringLiteral("&Prepare as Filter"));
    apply->setEnabled(!expression.isEmpty());
    prepare->setEnabled(!expression.isEmpty());
    if (!expression.isEmpty()) {
        apply->setStatusTip(expression);
        prepare->setStatusTip(expression);
    }
    // The expression is captured by value, so it stays that of the cell clicked even if rows
    // arrive or move while the menu is open.
    connect(apply, &QAction::triggered, this, [this, expression] {
        m_filterBar->Apply(expression);
        UpdateCommandUI();
    });
    connect(prepare, &QAction::triggered, this, [this, expression] {
        m_filterBar->Prepare(expression);
        UpdateCommandUI();
    });
    menu.addSeparator();
    menu.addAction(Action(ID_EDIT_COPY_TEXT));
    menu.addAction(Action(ID_EDIT_COPY_HEX));
    // Copy as XML is the Edit menu's Copy (the clipboard format of the trace).
    QAction* xml = menu.addAction(QStringLiteral("Copy as X&ML"));
    xml->setEnabled(Action(ID_EDIT_COPY)->isEnabled());
    // RunCommand asks the enable handler again, since the state may have changed after the menu
    // was built.
    connect(xml, &QAction::triggered, this, [this] { RunCommand(ID_EDIT_COPY); });
    menu.addSeparator();
    menu.addAction(Action(ID_EDIT_MARK));
    menu.addAction(Action(ID_EDIT_GO_TO_PAIRED));
    menu.addSeparator();
    QMenu* columns = menu.addMenu(QStringLiteral("&Columns"));
    m_cmdList->FillColumnsMenu(columns, index.isValid() ? m_cmdList->ColumnKey(index.column()) : QString());
    // exec runs its own event loop until the menu closes, and only during that time does the
    // pointer lead to a live menu. It is cleared before the menu on the stack is destroyed.
    m_contextMenu = &menu;
    menu.exec(globalPos);
    m_contextMenu = nullptr;
}

// ---- drag and drop ------------------------------------------------------------

QString CMainFrame::DroppedTracePath(const QMimeData* data)
{
    // One local file that starts as a trace file or a journal does.
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1)
        return QString();
    const QUrl url = data->urls().front();
    if (!url.isLocalFile())
        return QString();
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    // Turns away folders and paths that no longer exist before any content is looked at.
    if (!info.isFile())
        return QString();
    const QByteArray native = QDir::toNativeSeparators(info.absoluteFilePath()).toUtf8();
    // The content decides, not the file extension, so a renamed trace is accepted and another file
    // with a trace's extension is not.
    if (!PeekTraceFile(std::string(native.constData(), static_cast<size_t>(native.size()))).Ok())
        return QString();
    return info.absoluteFilePath();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt sends the move and drop events only after the enter event was accepted. Refusing here
    // also gives the user the "no drop" cursor.
    if (!m_busy && FileCommands::CanNew(m_doc) && !DroppedTracePath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CMainFrame::dragMoveEvent(QDragMoveEvent* event)
{
    // The conditions are tested again at each move, because a command may start or end while the
    // drag is over the window.
    if (!m_busy && FileCommands::CanNew(m_doc) && !DroppedTracePath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CMainFrame::dropEvent(QDropEvent* event)
{
    const QString path = DroppedTracePath(event->mimeData());
    // The state can have changed since the last move, so the drop makes its own test.
    if (path.isEmpty() || m_busy || !FileCommands::CanNew(m_doc)) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Opened once the drop is over, so that the program the file came
    // from is not held while the save question waits.
    QTimer::singleShot(0, this, [this, path] {
        // Tested once more, since other events can run between the drop and this call. The path
        // was copied into the lambda because the event and its data are gone by now.
        if (!m_busy && FileCommands::CanNew(m_doc))
            OpenDocumentFile(path);
    });
}
