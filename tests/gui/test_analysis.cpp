// The window as an analyst uses it, through the real widgets and the keys
// a user presses (sent to the widget that has the focus): the filter bar's
// Enter and Esc, a dark palette (contrast of every text), a file that cannot
// be read, the bar under the decode tree, the recent files after File Open,
// the name offered by Save, Start after a file, the rate of new rows and the
// save question's keys.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <QComboBox>
#include <QDir>
#include <QCompleter>
#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QMimeData>
#include <QMessageBox>
#include <QProcess>
#include <QStatusBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWindow>

#include <deque>
#include <map>
#include <functional>

#include "../filter/FilterFixture.h"
#include "decode/Summary.h"
#include "files/TraceFile.h"
#include "files/FileCommands.h"
#include "store/Journal.h"
#include "shell/ListCommandIds.h"
#include "files/gui/FileDialogs.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/FindBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"
#include "views/ErrorListView.h"
#include "readers/gui/DeviceView.h"
#include "ui/PaletteColours.h"

namespace {

class ScriptedDialogs : public IFileDialogs {
public:
    std::deque<QString> answers;  // a null string cancels
    QStringList offered;          // what each save dialog offered
    QStringList errors;           // the message boxes shown
    std::optional<QString> Next()
    {
        if (answers.empty())
            return std::nullopt;
        const QString a = answers.front();
        answers.pop_front();
        return a.isNull() ? std::nullopt : std::optional<QString>(a);
    }
    std::optional<QString> AskOpenPath(QWidget*) override { return Next(); }
    std::optional<QString> AskSavePath(QWidget*) override { return AskSavePathFor(nullptr, QString()); }
    std::optional<QString> AskSavePathFor(QWidget*, const QString& name) override
    {
        offered << name;
        return Next();
    }
    void ShowFileError(QWidget*, const QString& text) override { errors << text; }
};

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

// Answers the modal dialogs that come up while it lives.
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget*)> answer) : m_answer(std::move(answer))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // A dialog is shown before it becomes the active window, and
            // only the active window takes keys and its buttons' Alt
            // shortcuts: a key sent earlier goes to the window below.
            QWidget* w = QApplication::activeModalWidget();
            if (w == nullptr || w == m_last || !w->isActiveWindow())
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

QPalette DarkPalette()
{
    QPalette p;
    const QColor window(0x2B, 0x2B, 0x2B), base(0x1E, 0x1E, 0x1E), text(0xE6, 0xE6, 0xE6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x2A, 0x82, 0xDA));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA0, 0xA0));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6E, 0x6E, 0x6E));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6E, 0x6E, 0x6E));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6E, 0x6E, 0x6E));
    return p;
}

// How well the text drawn in a part of a picture reads: the best contrast of
// any pixel against the part's most common colour (its ground). Text drawn
// in a colour that ignores the palette stays low.
double TextContrast(const QImage& image, const QRect& part)
{
    std::map<QRgb, int> counts;
    const QRect r = part.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    if (counts.empty())
        return 0;
    const QColor ground(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first);
    double best = 1;
    for (const auto& [rgb, n] : counts)
        best = std::max(best, PaletteColours::Contrast(QColor(rgb), ground));
    return best;
}

// The same for every row of a tree that is in view (selected rows aside: the
// palette's own highlight colours draw them).
void CheckTreeText(QTreeWidget* tree, const char* what)
{
    const QImage image = tree->viewport()->grab().toImage();
    int rows = 0;
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        const QRect r = tree->visualItemRect(*it);
        if ((*it)->isSelected() || r.isEmpty() || !image.rect().contains(r.center()) || (*it)->text(0).isEmpty())
            continue;
        ++rows;
        // The text, after the icon.
        const int icon = (*it)->icon(0).isNull() ? 0 : tree->iconSize().width() + 4;
        const double c = TextContrast(image, r.adjusted(icon, 0, 0, 0));
        QVERIFY2(c >= 4.5,
                 qPrintable(QStringLiteral("%1, \"%2\": %3").arg(QLatin1String(what), (*it)->text(0)).arg(c)));
    }
    QVERIFY2(rows > 0, what);
}

// The keys of the columns shown, in the order shown.
QStringList ShownKeys(const CCmdListView* list)
{
    QStringList keys;
    const QHeaderView* h = list->horizontalHeader();
    for (int v = 0; v < h->count(); ++v)
        if (!h->isSectionHidden(h->logicalIndex(v)))
            keys << list->ColumnKey(h->logicalIndex(v));
    return keys;
}

QStringList ClassicKeys()
{
    QStringList keys;
    for (int c = 0; c < kColumnCount; ++c)
        keys << QString::fromUtf8(kColumns[c].Title);
    return keys;
}

// Runs action on the popup menu that opens next (a context menu).
void OnNextPopup(std::function<void(QMenu*)> action)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            timer->stop();
            timer->deleteLater();
            action(menu);
        }
    });
    timer->start(10);
}

QAction* FindAction(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

QString ShotPath(const QString& name)
{
    const QByteArray dir = qgetenv("VARNOLT_SHOTS");
    return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir) + QLatin1Char('/') + name;
}

void Shoot(QWidget* w, const QString& name)
{
    const QString path = ShotPath(name);
    if (path.isEmpty())
        return;
    QTest::qWait(100);  // the list paints again once rows stop coming
    w->grab().save(path);
}

// A picture of w as it is now, without waiting (for a state that lasts only
// while the event loop does not run).
void ShootNow(QWidget* w, const QString& name)
{
    const QString path = ShotPath(name);
    if (path.isEmpty())
        return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // the layouts only
    w->grab().save(path);
}

// A picture of a menu as it pops up.
void ShootMenu(QMenu* menu, const QString& name)
{
    if (ShotPath(name).isEmpty())
        return;
    menu->popup(QPoint(40, 40));
    QTest::qWait(50);
    ShootNow(menu, name);
    menu->close();
}

}  // namespace

class AnalysisTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void filterKeysFromTheFocus();
    void darkPaletteContrast();
    void unreadableFileKeepsTheTrace();
    void decodeBarRepainted();
    void openSaveRecentAndStart();
    void rateKeepsCountingSlowRows();
    void saveQuestionKeys();
    void infoColumnAndLayouts();
    void timeDisplay();
    void windowAgreesWithQtrRows();
    void listContextMenuAndMarks();
    void goToItem();
    void decodeLinksBothWays();
    void filterChecksAsTypedAndCompletes();
    void dropTraceFiles();
    void longListSearchesBesideTheEventLoop();

private:
    std::unique_ptr<CMainFrame> MakeFrame();
    void FillFixture();
    CCmdListView* List() const { return m_frame->CmdList(); }
    void Activate()
    {
        m_frame->activateWindow();
        if (QWindow* w = m_frame->windowHandle())
            w->requestActivate();
        QApplication::setActiveWindow(m_frame.get());
        (void)QTest::qWaitForWindowActive(m_frame.get(), 1000);
    }
    QString WriteFixture(const QString& name);

    QTemporaryDir m_dir;
    ScriptedDialogs m_dialogs;
    LiveReaders* m_readers = nullptr;
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};

void AnalysisTest::init()
{
    auto readers = std::make_unique<LiveReaders>();
    readers->list.push_back(ReaderInfo{std::string("VR0"), std::string("Virtual Reader A"), std::string("Quenwick"),
                                       std::string("ROOT\\SMARTCARDREADER\\0000"), std::string("vreader"), 1, 0, 0});
    m_readers = readers.get();
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(std::move(readers), m_dispatcher.get());
    QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
    m_dialogs = ScriptedDialogs();
    m_frame = MakeFrame();
}

void AnalysisTest::cleanup()
{
    m_frame.reset();
    m_doc.reset();
    m_dispatcher.reset();
}

std::unique_ptr<CMainFrame> AnalysisTest::MakeFrame()
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    auto f = std::make_unique<CMainFrame>(*m_doc, o);
    f->show();
    QApplication::setActiveWindow(f.get());
    (void)QTest::qWaitForWindowActive(f.get());
    f->UpdateCommandUI();
    return f;
}

void AnalysisTest::FillFixture()
{
    filter_fixture::Fill(*m_doc);
    QCoreApplication::processEvents();
    m_frame->UpdateCommandUI();
}

QString AnalysisTest::WriteFixture(const QString& name)
{
    CVarnoltDoc doc;
    filter_fixture::Fill(doc);
    const QString path = m_dir.filePath(name);
    if (!FileCommands::Save(doc, path.toStdString()).Ok())
        return QString();
    return path;
}

void AnalysisTest::filterKeysFromTheFocus()
{
    FillFixture();
    List()->setFocus();
    // Ctrl+L, typing, Enter: as a user does it, to whatever has the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
    CFilterBar* bar = m_frame->FilterBar();
    QVERIFY(bar->isVisible());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("failed"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(List()->IsFiltered());
    QCOMPARE(List()->RowCount(), 5);
    QVERIFY(bar->isVisible());
    // Enter on the keypad too.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ins == VERIFY"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(List()->RowCount(), 2);
    // Esc closes the bar and shows every row.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(bar->isHidden());
    QVERIFY(!List()->IsFiltered());
    QCOMPARE(List()->RowCount(), 12);
}

void AnalysisTest::darkPaletteContrast()
{
    const QPalette before = QApplication::palette();
    QStyle* const oldStyle = QApplication::style();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(DarkPalette());
    auto restore = qScopeGuard([&] {
        QApplication::setPalette(before);
        (void)oldStyle;
    });
    m_frame.reset();
    m_frame = MakeFrame();
    m_frame->resize(1200, 900);
    FillFixture();
    List()->GoToRow(3);  // VERIFY with its answer
    CTabWnd* tabs = m_frame->TabWnd();
    QCoreApplication::processEvents();

    // The active tab: its label reads on its face, as do the others on
    // the strip.
    for (int tab = 1; tab <= 4; ++tab) {
        tabs->SelectTab(tab);
        QCoreApplication::processEvents();
        const QImage strip = tabs->grab(QRect(0, 0, tabs->width(), CTabWnd::kStripHeight)).toImage();
        // Colours in the strip: the face and ground, and the darkest and
        // lightest text pixel drawn on them.
        const QRect active(tabs->TabLeft(tab), 2, tabs->TabRight(tab) - tabs->TabLeft(tab), 22);
        const QColor face = strip.pixelColor(active.left() + 3, 12);
        double best = 1;
        for (int y = active.top() + 2; y < active.bottom(); ++y)
            for (int x = active.left() + 2; x < active.right() - 2; ++x)
                best = std::max(best, PaletteColours::Contrast(strip.pixelColor(x, y), face));
        QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("tab %1: %2").arg(tab).arg(best)));
        const QRect other(tabs->TabLeft(0), 2, tabs->TabRight(0) - tabs->TabLeft(0), 22);
        const QColor ground = strip.pixelColor(other.left() + 1, 3);
        double otherBest = 1;
        for (int y = other.top() + 2; y < other.bottom(); ++y)
            for (int x = other.left() + 2; x < other.right() - 2; ++x)
                otherBest = std::max(otherBest, PaletteColours::Contrast(strip.pixelColor(x, y), ground));
        QVERIFY2(otherBest >= 4.5, qPrintable(QStringLiteral("inactive tab: %1").arg(otherBest)));
    }
    // The Command pane: its text on its ground.
    tabs->SelectTab(1);
    CCmdEditView* command = m_frame->DetailView(4);
    QVERIFY(!command->toPlainText().isEmpty());
    QVERIFY(PaletteColours::Contrast(command->palette().color(QPalette::Text),
                                     command->palette().color(QPalette::Base)) >= 4.5);
    QVERIFY(PaletteColours::IsDark(command->palette()));
    Shoot(m_frame.get(), QStringLiteral("dark-command.png"));

    // The decode tree's sections and the dump's colours under their text.
    tabs->SelectTab(4);
    QCoreApplication::processEvents();
    CDecodeView* decode = m_frame->DecodeView();
    QTreeWidgetItem* top = decode->Tree()->topLevelItem(0);
    QVERIFY(top != nullptr && top->childCount() > 3);
    const QColor treeText = decode->Tree()->palette().color(QPalette::Text);
    int coloured = 0;
    for (int i = 0; i < top->childCount(); ++i) {
        const QBrush b = top->child(i)->background(0);
        if (b.style() == Qt::NoBrush)
            continue;
        ++coloured;
        QVERIFY2(PaletteColours::Contrast(treeText, b.color()) >= 4.5, qPrintable(top->child(i)->text(0)));
    }
    QVERIFY(coloured > 0);
    decode->Tree()->setCurrentItem(top->child(top->childCount() - 1));
    const QColor dumpText = decode->Dump()->palette().color(QPalette::Text);
    const auto selections = decode->Dump()->extraSelections();
    QVERIFY(!selections.isEmpty());
    for (const QTextEdit::ExtraSelection& s : selections) {
        const QColor fg = s.format.hasProperty(QTextFormat::ForegroundBrush) ? s.format.foreground().color() : dumpText;
        QVERIFY(PaletteColours::Contrast(fg, s.format.background().color()) >= 4.5);
    }
    Shoot(m_frame.get(), QStringLiteral("dark-decode.png"));

    // The reader tree, the message log and the status bar's panes (the
    // keyboard indicators are greyed as disabled, which is exempt).
    m_doc->AddMessage("Start monitor");
    tabs->SelectTab(0);
    QCoreApplication::processEvents();
    m_frame->DeviceView()->clearSelection();
    m_frame->MessageLog()->clearSelection();
    CheckTreeText(m_frame->DeviceView(), "reader tree");
    CheckTreeText(m_frame->MessageLog(), "message log");
    int panes = 0;
    for (QLabel* label : m_frame->statusBar()->findChildren<QLabel*>()) {
        if (!label->isVisible() || !label->isEnabled() || label->text().isEmpty())
            continue;
        ++panes;
        const double c = TextContrast(label->grab().toImage(), label->rect());
        QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("status bar \"%1\": %2").arg(label->text()).arg(c)));
    }
    QVERIFY(panes >= 2);
    Shoot(m_frame.get(), QStringLiteral("dark-history.png"));

    // Back to a light palette: the colours follow at once.
    QApplication::setPalette(before);
    QCoreApplication::processEvents();
    QVERIFY(!PaletteColours::IsDark(command->palette()));
    QCOMPARE(command->palette().color(QPalette::Base), QColor(Qt::white));
}

void AnalysisTest::unreadableFileKeepsTheTrace()
{
    FillFixture();
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    };
    const QByteArray version999("\xE7\x03\x00\x00\x00\x00\x00\x00", 8);
    const Case cases[] = {
        {"future.qtr", version999, QStringLiteral(": unsupported trace file version 999")},
        {"empty.qtr", QByteArray(), QStringLiteral(": not a trace file (it is empty)")},
        {"two-bytes.qtr", QByteArray("\x96\x00", 2), QStringLiteral(": not a trace file (it holds only 2 bytes)")},
    };
    for (const Case& c : cases) {
        const QString path = m_dir.filePath(QString::fromLatin1(c.name));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        m_dialogs.errors.clear();
        m_dialogs.answers = {path};
        m_frame->RunCommand(ID_FILE_OPEN);
        // The message names the file.
        QCOMPARE(m_dialogs.errors, QStringList{QDir::toNativeSeparators(path) + c.message});
        // The trace on screen stays.
        QCOMPARE(m_doc->GetItemCount(), size_t(12));
        QCOMPARE(List()->RowCount(), 12);
        QVERIFY(!m_frame->RecentFiles().contains(QFileInfo(path).absoluteFilePath()));
    }
    // A missing file (from the recent list, say) says so too.
    const QString gone = m_dir.filePath(QStringLiteral("gone.qtr"));
    m_dialogs.errors.clear();
    QVERIFY(!m_frame->OpenPath(gone));
    QCOMPARE(m_dialogs.errors.size(), 1);
    QVERIFY(m_dialogs.errors.front().contains(QStringLiteral("was not found")));
    QCOMPARE(m_doc->GetItemCount(), size_t(12));
}

void AnalysisTest::decodeBarRepainted()
{
    FillFixture();
    m_frame->resize(1000, 800);
    m_frame->TabWnd()->SelectTab(4);
    List()->GoToRow(6);
    QCoreApplication::processEvents();
    CDecodeView* decode = m_frame->DecodeView();
    auto* split = decode->findChild<QSplitter*>();
    QVERIFY(split != nullptr);
    QSplitterHandle* handle = split->handle(1);
    QVERIFY(handle != nullptr && handle->height() > 0);
    // The bar is painted with the ground colour: nothing of what was drawn
    // before stays on it.
    List()->GoToRow(3);
    QCoreApplication::processEvents();
    const QRect bar(handle->mapTo(m_frame.get(), QPoint(0, 0)), handle->size());
    const QImage shot = m_frame->grab(bar).toImage();
    const QColor ground = decode->palette().color(QPalette::Window);
    int plain = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            plain += shot.pixelColor(x, y).alpha() == 255 && shot.pixelColor(x, y) == ground;
    // (The grip's few dots are the only other pixels.)
    QVERIFY2(plain >= shot.width() * shot.height() * 9 / 10, qPrintable(QString::number(plain)));
    QVERIFY(decode->autoFillBackground());
}

void AnalysisTest::openSaveRecentAndStart()
{
    const QString path = WriteFixture(QStringLiteral("session.qtr"));
    QVERIFY(!path.isEmpty());
    // File > Open: the file joins the recent files.
    m_dialogs.answers = {path};
    m_frame->RunCommand(ID_FILE_OPEN);
    QCOMPARE(m_doc->GetItemCount(), size_t(12));
    QCOMPARE(m_frame->RecentFiles().value(0), QFileInfo(path).absoluteFilePath());
    // Ctrl+S on the unchanged file offers its name.
    m_frame->UpdateCommandUI();
    QTest::keyClick(List(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(m_dialogs.offered, QStringList{QFileInfo(path).absoluteFilePath()});
    // Saved elsewhere, that name is offered next time.
    const QString copy = m_dir.filePath(QStringLiteral("copy.qtr"));
    m_dialogs.answers = {copy};
    m_frame->RunCommand(ID_FILE_SAVE_AS);
    QVERIFY(QFile::exists(copy));
    m_frame->RunCommand(ID_FILE_SAVE);
    QCOMPARE(m_dialogs.offered.last(), QFileInfo(copy).absoluteFilePath());
    // Start is offered with a file's trace showing, and records this
    // machine's readers.
    m_frame->UpdateCommandUI();
    QVERIFY(m_doc->GetReaders() != m_doc->GetSystemReaders());
    QVERIFY(m_frame->Action(ID_MONITOR_START)->isEnabled());
    m_frame->RunCommand(ID_MONITOR_START);
    QCOMPARE(m_doc->GetReaders(), m_doc->GetSystemReaders());
    QCOMPARE(m_doc->GetItemCount(), size_t(0));
    m_frame->RunCommand(ID_MONITOR_STOP);
    // File New: no name is offered any more.
    m_frame->RunCommand(ID_FILE_NEW);
    m_doc->AppendItem(filter_fixture::Item(0, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
    m_doc->CanSave = 1;
    m_doc->SetModifiedFlag(true);
    QCoreApplication::processEvents();
    m_frame->UpdateCommandUI();
    m_frame->RunCommand(ID_FILE_SAVE);
    QCOMPARE(m_dialogs.offered.last(), QString());
}

void AnalysisTest::rateKeepsCountingSlowRows()
{
    // Rows slower than one a second (a card session's pace): the rate
    // stays above 0 while they come.
    m_readers->list[0].Monitored = 1;
    m_frame->UpdateCommandUI();
    QElapsedTimer clock;
    clock.start();
    uint32_t next = 0;
    QStringList shown;
    while (clock.elapsed() < 4200) {
        if (clock.elapsed() >= qint64(next) * 1400) {
            m_doc->AppendItem(filter_fixture::Item(next, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
            ++next;
        }
        QTest::qWait(50);
        if (clock.elapsed() > 1500)
            shown << m_frame->RatePane()->text();
    }
    QVERIFY(!shown.isEmpty());
    for (const QString& s : shown) {
        QVERIFY2(s.endsWith(QStringLiteral(" items/s")), qPrintable(s));
        QVERIFY2(s.toDouble() > 0 || s.section(QLatin1Char(' '), 0, 0).toDouble() > 0, qPrintable(s));
    }
    m_readers->list[0].Monitored = 0;
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->RatePane()->isHidden());
}

void AnalysisTest::saveQuestionKeys()
{
    // Alt+D in the question discards, Alt+S saves, Esc cancels.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool cleared;
        bool saved;
    };
    const Case cases[] = {
        {Qt::Key_Escape, Qt::NoModifier, false, false},
        {Qt::Key_D, Qt::AltModifier, true, false},
        {Qt::Key_S, Qt::AltModifier, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString target = m_dir.filePath(QStringLiteral("answer-%1.qtr").arg(n++));
        m_frame->RunCommand(ID_FILE_NEW);
        m_doc->AppendItem(filter_fixture::Item(0, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
        m_doc->CanSave = 1;
        m_doc->SetModifiedFlag(true);
        QCoreApplication::processEvents();
        m_dialogs.answers = {target};
        QStringList texts;
        ModalAnswerer answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box != nullptr);
            for (QAbstractButton* b : box->buttons())
                texts << b->text();
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus != nullptr && box->isAncestorOf(focus) ? focus : box, c.key, c.modifiers);
        });
        m_frame->RunCommand(ID_FILE_NEW);
        QCOMPARE(answer.count, 1);
        texts.sort();
        QCOMPARE(texts, (QStringList{"&Discard", "&Save", "Cancel"}));
        QCOMPARE(m_doc->GetItemCount(), size_t(c.cleared ? 0 : 1));
        QCOMPARE(QFile::exists(target), c.saved);
        m_doc->SetModifiedFlag(false);
    }
}

void AnalysisTest::infoColumnAndLayouts()
{
    FillFixture();
    // A new installation: the Classic layout, the twenty columns as always.
    QCOMPARE(List()->model()->columnCount(), kColumnCount);
    QCOMPARE(ShownKeys(List()), ClassicKeys());
    QCOMPARE(List()->horizontalHeader()->sectionsMovable(), true);
    QVERIFY(!List()->isSortingEnabled());

    // View > Columns > Analysis Layout (as the menu's own action).
    m_frame->RunCommand(ID_VIEW_LAYOUT_ANALYSIS);
    QCOMPARE(ShownKeys(List()), (QStringList{"Item", "Time", "Reader", "Info", "Cmd. ret", "Status info", "Command",
                                             "Data In", "Data Out"}));
    const int info = List()->ModelColumn(QStringLiteral("Info"));
    QVERIFY(info >= kColumnCount);
    struct Row {
        int row;
        const char* info;
    };
    const Row rows[] = {
        {0, "POWER SCARD_COLD_RESET (cold reset) -> STATUS_SUCCESS"},
        {2, "SELECT A0000000031010 -> 90 00: OK"},
        {3, "VERIFY key 80 -> 63 C2: wrong, 2 tries left"},
        {5, "READ BINARY offset 0 -> 6A 82: wrong parameters: file or application not found"},
        {6, "GET DATA tag 9F7F -> 61 10: 16 bytes available"},
        {7, "GET RESPONSE Le 16 -> 90 00: OK"},
        {8, "SELECT 3F00 -> STATUS_NOT_SUPPORTED"},
        {9, "IS PRESENT wait for a card -> STATUS_PENDING"},
    };
    for (const Row& r : rows)
        QCOMPARE(List()->CellText(r.row, info), QString::fromUtf8(r.info));
    // "Info" takes the width its texts need (those of the rows in view), as
    // the other columns take theirs.
    QCoreApplication::processEvents();
    int need = 0;
    for (int r = 0; r < List()->RowCount(); ++r)
        need = std::max(need, List()->fontMetrics().horizontalAdvance(List()->CellText(r, info)));
    const int infoWidth = List()->horizontalHeader()->sectionSize(info);
    QVERIFY2(infoWidth >= need && infoWidth <= need + 40,
             qPrintable(QStringLiteral("%1 for %2").arg(infoWidth).arg(need)));
    // The PIN of a VERIFY never shows in the summary.
    QVERIFY(!List()->CellText(3, info).contains(QStringLiteral("31 32")));
    m_frame->resize(1600, 1000);
    QCoreApplication::processEvents();
    // The list pane gets at least half of the window's height.
    QVERIFY2(List()->height() * 2 >=
                 m_frame->height() - m_frame->menuBar()->height() - m_frame->statusBar()->height() - 60,
             qPrintable(QString::number(List()->height())));
    QTest::qWait(100);  // the list paints again after its rows came
    Shoot(m_frame.get(), QStringLiteral("analysis-layout.png"));

    // The user's own: hide a column, move one by dragging its header, size one.
    List()->SetColumnShown(QStringLiteral("Command"), false);
    QHeaderView* h = List()->horizontalHeader();
    h->moveSection(h->visualIndex(List()->ModelColumn(QStringLiteral("Cmd. ret"))), 1);
    h->resizeSection(info, 333);
    const QStringList mine = ShownKeys(List());
    QCOMPARE(mine.mid(0, 3), (QStringList{"Item", "Cmd. ret", "Time"}));
    QVERIFY(!mine.contains(QStringLiteral("Command")));
    // Kept in the settings: a new window has them.
    m_frame.reset();
    m_frame = MakeFrame();
    FillFixture();
    QCOMPARE(ShownKeys(List()), mine);
    QCOMPARE(List()->horizontalHeader()->sectionSize(List()->ModelColumn(QStringLiteral("Info"))), 333);
    // The columns' menu: one checkable entry per column, the layouts.
    QMenu menu;
    List()->FillColumnsMenu(&menu, QStringLiteral("Time"));
    ShootMenu(&menu, QStringLiteral("columns-menu.png"));
    if (auto* columns = m_frame->findChild<QMenu*>(QStringLiteral("columnsMenu")))
        ShootMenu(columns, QStringLiteral("view-columns-menu.png"));
    QAction* command = FindAction(&menu, QStringLiteral("Command"));
    QVERIFY(command != nullptr && command->isCheckable() && !command->isChecked());
    command->trigger();
    QVERIFY(ShownKeys(List()).contains(QStringLiteral("Command")));
    FindAction(&menu, QStringLiteral("Move \"Time\" &Left"))->trigger();
    QCOMPARE(ShownKeys(List()).mid(0, 3), (QStringList{"Item", "Time", "Cmd. ret"}));
    // The last column shown cannot be hidden.
    List()->SetColumnLayout({CCmdListView::ColumnState{QStringLiteral("Item"), true, -1}});
    QCOMPARE(ShownKeys(List()), QStringList{"Item"});
    List()->SetColumnShown(QStringLiteral("Item"), false);
    QCOMPARE(ShownKeys(List()), QStringList{"Item"});
    // Back to Classic: exactly the twenty again.
    FindAction(&menu, QStringLiteral("&Classic Layout"))->trigger();
    QCOMPARE(ShownKeys(List()), ClassicKeys());
    QCOMPARE(List()->model()->columnCount(), kColumnCount);

    // Settings that cannot be read leave the Classic layout.
    for (const char* bad : {"Item=2,-1", "Item", "=1,1", "Item=1,x;Time=1,-1", ";;"}) {
        QVERIFY2(!List()->SetColumnLayoutText(QString::fromLatin1(bad)), bad);
        QCOMPARE(ShownKeys(List()), ClassicKeys());
    }
    // Unknown keys are dropped, missing ones come hidden.
    QVERIFY(List()->SetColumnLayoutText(QStringLiteral("Nonsense=1,10;Time=1,-1;Item=1,-1")));
    QCOMPARE(ShownKeys(List()), (QStringList{"Time", "Item"}));
}

void AnalysisTest::timeDisplay()
{
    FillFixture();
    struct Case {
        int id;
        int row;
        const char* text;
    };
    // The fixture's items are one second apart (10:20:00 + n s on 2026-12-18).
    const Case cases[] = {
        {ID_VIEW_TIME_OF_DAY, 3, "10:20:03.000"},  {ID_VIEW_TIME_DATE, 3, "2026-12-18 10:20:03.000"},
        {ID_VIEW_TIME_SINCE_FIRST, 3, "3.000"},    {ID_VIEW_TIME_SINCE_FIRST, 0, "0.000"},
        {ID_VIEW_TIME_SINCE_PREVIOUS, 3, "1.000"}, {ID_VIEW_TIME_SINCE_PREVIOUS, 0, "0.000"},
    };
    for (const Case& c : cases) {
        m_frame->RunCommand(c.id);
        QCOMPARE(List()->CellText(c.row, 1), QString::fromLatin1(c.text));
        QVERIFY(m_frame->Action(c.id)->isChecked());
        if (c.id == ID_VIEW_TIME_SINCE_FIRST && c.row == 0) {
            Shoot(m_frame.get(), QStringLiteral("time-since-first.png"));
            if (auto* menu = m_frame->findChild<QMenu*>(QStringLiteral("timeDisplayMenu")))
                ShootMenu(menu, QStringLiteral("time-display-menu.png"));
        }
    }
    // The column takes the width of the form shown, narrower ones too; the
    // time of day goes back to its own.
    const int relative = List()->horizontalHeader()->sectionSize(1);
    m_frame->RunCommand(ID_VIEW_TIME_DATE);
    const int dated = List()->horizontalHeader()->sectionSize(1);
    QVERIFY2(relative < dated, qPrintable(QStringLiteral("%1 %2").arg(relative).arg(dated)));
    QVERIFY(dated >= List()->fontMetrics().horizontalAdvance(List()->CellText(3, 1)));
    m_frame->RunCommand(ID_VIEW_TIME_OF_DAY);
    QVERIFY(List()->horizontalHeader()->sectionSize(1) < dated);
    m_frame->RunCommand(ID_VIEW_TIME_SINCE_PREVIOUS);
    // Since the previous item shown: with a filter on, the previous row kept.
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    QCOMPARE(List()->CellText(3, 1), QStringLiteral("3.000"));  // item 8 after item 5
    // Kept in the settings.
    m_frame.reset();
    m_frame = MakeFrame();
    FillFixture();
    QCOMPARE(List()->GetTimeDisplay(), TimeDisplay::SincePrevious);
    // Ctrl+Alt+2 from the list.
    List()->setFocus();
    QTest::keyClick(List(), Qt::Key_2, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(List()->GetTimeDisplay(), TimeDisplay::DateAndTime);
    // Items with timing: to the microsecond.
    auto timed = filter_fixture::Item(12, 0x00310038, 1, {}, {6, 0, 0, 0}, 0);
    timed->SetTiming(133000000000000000ull + 1234567, 10);
    auto timed2 = filter_fixture::Item(13, 0x00310038, 1, {}, {6, 0, 0, 0}, 0);
    timed2->SetTiming(133000000000000000ull + 1234567 + 123456, 10);
    m_doc->AppendItem(std::move(timed));
    m_doc->AppendItem(std::move(timed2));
    QCoreApplication::processEvents();
    m_frame->RunCommand(ID_VIEW_TIME_SINCE_PREVIOUS);
    QCOMPARE(List()->CellText(13, 1), QStringLiteral("0.012345"));
    m_frame->RunCommand(ID_VIEW_TIME_DATE);
    QVERIFY(List()->CellText(13, 1).endsWith(QStringLiteral(".135802")));
}

void AnalysisTest::windowAgreesWithQtrRows()
{
    const QString path = WriteFixture(QStringLiteral("rows.qtr"));
    m_dialogs.answers = {path};
    m_frame->RunCommand(ID_FILE_OPEN);
    m_frame->RunCommand(ID_VIEW_LAYOUT_ANALYSIS);
    const int info = List()->ModelColumn(QStringLiteral("Info"));
    for (const auto& [option, id] :
         {std::pair{"relative", ID_VIEW_TIME_SINCE_FIRST}, std::pair{"delta", ID_VIEW_TIME_SINCE_PREVIOUS},
          std::pair{"absolute", ID_VIEW_TIME_DATE}}) {
        QProcess qtr;
        qtr.start(QStringLiteral(QTR_PATH), {QStringLiteral("rows"), path, QStringLiteral("--info"),
                                             QStringLiteral("--time"), QString::fromLatin1(option)});
        QVERIFY(qtr.waitForFinished(20000));
        QCOMPARE(qtr.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(qtr.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 13);
        QVERIFY(lines[0].endsWith(QStringLiteral("\tInfo")));
        m_frame->RunCommand(id);
        for (int r = 0; r < 12; ++r) {
            const QStringList cells = lines[r + 1].split(QLatin1Char('\t'));
            QCOMPARE(cells.value(1), List()->CellText(r, 1));
            QCOMPARE(cells.last(), List()->CellText(r, info));
        }
    }
    // A wrong form is a usage error.
    QProcess bad;
    bad.start(QStringLiteral(QTR_PATH),
              {QStringLiteral("rows"), path, QStringLiteral("--time"), QStringLiteral("later")});
    QVERIFY(bad.waitForFinished(20000));
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(QString::fromUtf8(bad.readAllStandardError()).contains(QStringLiteral("absolute, relative or delta")));
}

void AnalysisTest::listContextMenuAndMarks()
{
    FillFixture();
    // A right click on the "Cmd. ret" cell of the VERIFY answered 63C2:
    // Apply as Filter keeps the rows with that status word.
    const QRect cell = List()->visualRect(List()->model()->index(3, 18));
    List()->scrollTo(List()->model()->index(3, 18));
    const QRect shown = List()->visualRect(List()->model()->index(3, 18));
    QVERIFY(shown.isValid());
    (void)cell;
    QStringList entries;
    OnNextPopup([&](QMenu* menu) {
        for (QAction* a : menu->actions())
            entries << a->text();
        Shoot(menu, QStringLiteral("list-context-menu.png"));
        FindAction(menu, QStringLiteral("&Apply as Filter"))->trigger();
        menu->close();
    });
    QContextMenuEvent click(QContextMenuEvent::Mouse, shown.center(), List()->viewport()->mapToGlobal(shown.center()));
    QApplication::sendEvent(List()->viewport(), &click);
    QCOMPARE(entries.mid(0, 2), (QStringList{"&Apply as Filter", "&Prepare as Filter"}));
    QVERIFY(entries.contains(QStringLiteral("Copy as X&ML")));
    QVERIFY(entries.contains(QStringLiteral("&Mark/Unmark\tCtrl+M")));
    QVERIFY(entries.contains(QStringLiteral("Go to Pai&red Item\tCtrl+Shift+G")));
    QCOMPARE(m_frame->FilterBar()->Expression(), QStringLiteral("sw == 63C2"));
    QCOMPARE(List()->RowCount(), 1);
    m_frame->FilterBar()->Close();

    // Cells of other columns give their own expressions.
    struct Cell {
        int row;
        int column;
        const char* expression;
        int rows;
    };
    const Cell cells[] = {
        {3, 2, "reader == 1", 9},      {4, 11, "ins == 20", 2}, {9, 7, "status == 00000103", 1},
        {2, 3, "code == 00310014", 8}, {2, 12, "ins == A4", 3},
    };
    for (const Cell& c : cells) {
        const QString e = List()->CellFilterExpression(c.row, c.column);
        QCOMPARE(e, QString::fromLatin1(c.expression));
        QVERIFY(m_frame->FilterBar()->Apply(e));
        QCOMPARE(List()->RowCount(), c.rows);
        m_frame->FilterBar()->Close();
    }

    // Marks: Ctrl+M on rows 2 and 5, then the filter "marked" and the jumps.
    List()->setFocus();
    Activate();  // (the offscreen platform leaves no window active after a popup)
    List()->GoToRow(2);
    QTest::keyClick(List(), Qt::Key_M, Qt::ControlModifier);
    List()->GoToRow(5);
    QTest::keyClick(List(), Qt::Key_M, Qt::ControlModifier);
    QCOMPARE(List()->MarkedCount(), size_t(2));
    QVERIFY(List()->IsRowMarked(2) && List()->IsRowMarked(5) && !List()->IsRowMarked(3));
    List()->GoToRow(8);
    Shoot(m_frame.get(), QStringLiteral("marks.png"));
    // Marked rows read on their own ground.
    const QModelIndex marked = List()->model()->index(2, 0);
    QVERIFY(PaletteColours::Contrast(marked.data(Qt::BackgroundRole).value<QColor>(),
                                     marked.data(Qt::ForegroundRole).value<QColor>()) >= 4.5);
    List()->GoToRow(0);
    QTest::keyClick(List(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(List()->currentIndex().row(), 2);
    QTest::keyClick(List(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(List()->currentIndex().row(), 5);
    QTest::keyClick(List(), Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(List()->currentIndex().row(), 2);
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("marked")));
    QCOMPARE(List()->RowCount(), 2);
    // Unmarking under that filter hides the row.
    List()->GoToRow(0);
    QTest::keyClick(List(), Qt::Key_M, Qt::ControlModifier);
    QCOMPARE(List()->RowCount(), 1);
    QCOMPARE(List()->RowItem(0)->ItemId, 5u);
    m_frame->FilterBar()->Close();

    // Copy as Text and as Hex of the selection.
    List()->GoToRow(3);
    QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    const QString text = QApplication::clipboard()->text();
    QCOMPARE(text, QStringLiteral("00000003\t10:20:03.000\tVirtual Reader A (Id:1)\tSmartcard transmit.\t"
                                  "BYTES_TRANSMITTED\t00000011\t0000000A\t00000000\tSuccess.\t00000008\t00\t20\t"
                                  "VERIFY\t00\t80\t0004\t 31 32 33 34 \t\t63C2\t\n"));
    QTest::keyClick(List(), Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("00000003 in:  02 00 00 00 08 00 00 00 00 20 00 80 04 31 32 33 34\n"
                            "00000003 out: 02 00 00 00 08 00 00 00 63 C2\n"));
    // File New forgets the marks with the rows.
    m_doc->SetModifiedFlag(false);
    m_frame->RunCommand(ID_FILE_NEW);
    QCOMPARE(List()->MarkedCount(), size_t(0));
}

void AnalysisTest::goToItem()
{
    FillFixture();
    struct Case {
        const char* typed;
        int row;           // -1: the row stays
        const char* said;  // the status bar's word, when any
    };
    const Case cases[] = {
        {"7", 7, nullptr},
        {"00000010", 10, nullptr},
        {"99", -1, "No item 99 in the list"},
        {"seven", -1, "Not an item number: seven"},
        {"4294967296", -1, "Not an item number: 4294967296"},
    };
    for (const Case& c : cases) {
        List()->GoToRow(1);
        List()->setFocus();
        ModalAnswerer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<QInputDialog*>(w);
            QVERIFY(dlg != nullptr);
            QCOMPARE(dlg->objectName(), QStringLiteral("goToItem"));
            auto* edit = dlg->findChild<QLineEdit*>();
            edit->selectAll();
            QTest::keyClicks(edit, QString::fromLatin1(c.typed));
            if (c.row == 7)
                Shoot(dlg, QStringLiteral("go-to-item.png"));
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QTest::keyClick(List(), Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(answer.count, 1);
        Activate();
        QCOMPARE(List()->currentIndex().row(), c.row < 0 ? 1 : c.row);
        if (c.said)
            QCOMPARE(m_frame->statusBar()->currentMessage(), QString::fromLatin1(c.said));
    }
    // An item the filter hides is named as such.
    QVERIFY(m_frame->FilterBar()->Apply(QStringLiteral("failed")));
    QVERIFY(!m_frame->GoToItem(2));
    QCOMPARE(m_frame->statusBar()->currentMessage(), QStringLiteral("Item 2 is hidden by the filter"));
    QVERIFY(m_frame->GoToItem(8));
    QCOMPARE(List()->RowItem(List()->currentIndex().row())->ItemId, 8u);
}

void AnalysisTest::decodeLinksBothWays()
{
    FillFixture();
    m_frame->resize(1200, 900);
    m_frame->TabWnd()->SelectTab(4);
    CDecodeView* decode = m_frame->DecodeView();
    // A SELECT answered 61 1C and the GET RESPONSE that fetches the answer:
    // each names the other in a line of the tree, which is a link.
    using filter_fixture::Io;
    m_doc->AppendItem(filter_fixture::Item(12, 0x00310014, 1,
                                           Io({0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}),
                                           Io({0x61, 0x1C}), 0));
    std::vector<int> answer = {0x6F, 0x1A};
    answer.resize(28, 0x11);
    answer.push_back(0x90);
    answer.push_back(0x00);
    std::vector<uint8_t> out = {2, 0, 0, 0, 8, 0, 0, 0};
    for (int b : answer)
        out.push_back(static_cast<uint8_t>(b));
    m_doc->AppendItem(filter_fixture::Item(13, 0x00310014, 1, Io({0x00, 0xC0, 0x00, 0x00, 0x1C}), out, 0));
    QCoreApplication::processEvents();
    m_frame->RunCommand(ID_VIEW_LAYOUT_ANALYSIS);
    QCOMPARE(List()->CellText(12, List()->ModelColumn(QStringLiteral("Info"))),
             QStringLiteral("SELECT A0000000031010 -> 61 1C: 28 bytes available"));
    List()->GoToRow(13);
    QCoreApplication::processEvents();
    QTreeWidgetItem* link = nullptr;
    std::function<void(QTreeWidgetItem*)> find = [&](QTreeWidgetItem* it) {
        if (CDecodeView::LinkedItem(it) >= 0 && link == nullptr)
            link = it;
        for (int i = 0; i < it->childCount(); ++i)
            find(it->child(i));
    };
    find(decode->Tree()->topLevelItem(0));
    QVERIFY(link != nullptr);
    QCOMPARE(CDecodeView::LinkedItem(link), 12);
    QVERIFY(link->font(1).underline());
    Shoot(m_frame.get(), QStringLiteral("decode-link.png"));
    decode->Tree()->setCurrentItem(link);
    decode->Tree()->setFocus();
    QTest::keyClick(decode->Tree(), Qt::Key_Return);
    QCOMPARE(List()->currentIndex().row(), 12);
    // And back, with a click on the value of the link in item 12.
    QCoreApplication::processEvents();
    link = nullptr;
    find(decode->Tree()->topLevelItem(0));
    QVERIFY(link != nullptr);
    QCOMPARE(CDecodeView::LinkedItem(link), 13);
    decode->Tree()->scrollToItem(link);
    const QRect r = decode->Tree()->visualItemRect(link);
    const int x = decode->Tree()->header()->sectionPosition(1) + 10;
    QTest::mouseClick(decode->Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, r.center().y()));
    QCOMPARE(List()->currentIndex().row(), 13);

    // A click on a byte of the dump selects the field that holds it: the
    // SW of the VERIFY's answer, then its INS.
    List()->GoToRow(3);
    QCoreApplication::processEvents();
    QPlainTextEdit* dump = decode->Dump();
    struct Byte {
        DecodeBuffer buffer;
        uint32_t offset;
        const char* label;
    };
    for (const Byte& b : {Byte{DecodeBuffer::DataOut, 9, "SW"}, Byte{DecodeBuffer::DataIn, 9, "INS"},
                          Byte{DecodeBuffer::DataIn, 0, "Protocol"}}) {
        const int pos = decode->DumpPosition(b.buffer, b.offset);
        QVERIFY(pos >= 0);
        QTextCursor c(dump->document());
        c.setPosition(pos + 1);
        const QPoint at = dump->cursorRect(c).center();
        QTest::mouseClick(dump->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QVERIFY(decode->Tree()->currentItem() != nullptr);
        QCOMPARE(decode->Tree()->currentItem()->text(0), QString::fromLatin1(b.label));
    }
    // The tree's Apply as Filter on the SW: the rows with that status word.
    QCOMPARE(decode->NodeFilterExpression(decode->Tree()->currentItem()), QStringLiteral("in ~ \"02 00 00 00\""));
    decode->SelectNodeForByte(DecodeBuffer::DataOut, 9);
    {
        QMenu menu;
        menu.addActions(decode->Tree()->actions());
        ShootMenu(&menu, QStringLiteral("decode-context-menu.png"));
        Shoot(m_frame.get(), QStringLiteral("decode-sw-selected.png"));
    }
    for (QAction* a : decode->Tree()->actions())
        if (a->text() == QLatin1String("&Apply as Filter"))
            a->trigger();
    QCOMPARE(m_frame->FilterBar()->Expression(), QStringLiteral("sw == 63C2"));
    QCOMPARE(List()->RowCount(), 1);
    QVERIFY(decode->SelectNodeForByte(DecodeBuffer::DataOut, 9));
    for (QAction* a : decode->Tree()->actions())
        if (a->text() == QLatin1String("Copy &Value"))
            a->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("63 C2"));
}

// Keys go where the system sends them: to an open popup (the completer's
// list) first, else to the widget with the focus.
QWidget* KeyTarget()
{
    if (QWidget* p = QApplication::activePopupWidget())
        return p;
    return QApplication::focusWidget();
}

void AnalysisTest::filterChecksAsTypedAndCompletes()
{
    FillFixture();
    List()->setFocus();
    QTest::keyClick(KeyTarget(), Qt::Key_L, Qt::ControlModifier);
    CFilterBar* bar = m_frame->FilterBar();
    QLineEdit* edit = bar->Combo()->lineEdit();
    const QColor plain = edit->palette().color(QPalette::Base);
    QTest::keyClicks(KeyTarget(), QStringLiteral("failed"));
    QTest::keyClick(KeyTarget(), Qt::Key_Return);
    QCOMPARE(List()->RowCount(), 5);
    QCOMPARE(bar->State(), CFilterBar::Check::Valid);
    ShootNow(m_frame.get(), QStringLiteral("filter-valid.png"));
    const QColor green = edit->palette().color(QPalette::Base);
    QVERIFY(green != plain && green.green() > green.red());

    // A wrong expression as it is typed: red, the error in the tooltip and
    // the status bar; Enter leaves the filter as it was.
    QTest::keyClick(KeyTarget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(KeyTarget(), QStringLiteral("ins == VERYFY"));
    while (QApplication::activePopupWidget() != nullptr)
        QTest::keyClick(KeyTarget(), Qt::Key_Escape);  // no completion fits; close any list
    QCOMPARE(bar->State(), CFilterBar::Check::Invalid);
    const QString error = QStringLiteral(
        "Error at column 8: no instruction is named 'VERYFY' (a hex byte or a name such as VERIFY)");
    QCOMPARE(bar->CheckError(), error);
    QCOMPARE(edit->toolTip(), error);
    QCOMPARE(m_frame->statusBar()->currentMessage(), error);
    const QColor red = edit->palette().color(QPalette::Base);
    QVERIFY(red.red() > red.green());
    QVERIFY(PaletteColours::Contrast(red, edit->palette().color(QPalette::Text)) >= 4.5);
    QTest::keyClick(KeyTarget(), Qt::Key_Return);
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->Error(), error);
    QCOMPARE(List()->RowCount(), 5);  // still "failed"
    QVERIFY(List()->CurrentFilter() != nullptr);
    QCOMPARE(List()->CurrentFilter()->Expression(), std::string("failed"));
    Shoot(m_frame.get(), QStringLiteral("filter-invalid.png"));
    if (!ShotPath(QStringLiteral("filter-invalid-tooltip.png")).isEmpty()) {
        QToolTip::showText(edit->mapToGlobal(QPoint(20, edit->height())), edit->toolTip(), edit);
        QTest::qWait(100);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                ShootNow(w, QStringLiteral("filter-invalid-tooltip.png"));
        QToolTip::hideText();
    }

    // Completion of field names and of the values after them.
    struct Case {
        const char* typed;
        const char* offered;
    };
    const Case cases[] = {
        {"fai", "failed"},
        {"ins == VER", "VERIFY"},
        {"ins == \"GET D", "\"GET DATA\""},
        {"code == get", "\"get attribute\""},
        {"status == pen", "pending"},
        {"failed and mar", "marked"},
    };
    for (const Case& c : cases) {
        Activate();  // (the offscreen platform leaves no window active after a popup)
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(KeyTarget(), QString::fromUtf8(c.typed));
        QVERIFY2(bar->Completions().contains(QString::fromUtf8(c.offered)), c.typed);
        QVERIFY2(bar->Error().isEmpty(), c.typed);  // the last Apply's error went with its text
        QVERIFY2(bar->Completer()->popup()->isVisible(), c.typed);
        QStringList shown;
        for (int i = 0; i < bar->Completer()->completionCount(); ++i) {
            bar->Completer()->setCurrentRow(i);
            shown << bar->Completer()->currentCompletion();
        }
        QVERIFY2(shown.contains(QString::fromUtf8(c.offered)), qPrintable(shown.join(QLatin1Char(','))));
        while (QApplication::activePopupWidget() != nullptr)
            QTest::keyClick(KeyTarget(), Qt::Key_Escape);
    }
    // Choosing from the list puts the word in place and a blank after it.
    Activate();
    edit->clear();
    edit->setFocus();
    QTest::keyClicks(KeyTarget(), QStringLiteral("ins == VERI"));
    QVERIFY(bar->Completer()->popup()->isVisible());
    Shoot(m_frame.get(), QStringLiteral("filter-completion.png"));
    Shoot(bar->Completer()->popup(), QStringLiteral("filter-completion-list.png"));
    QTest::keyClick(KeyTarget(), Qt::Key_Down);
    QTest::keyClick(KeyTarget(), Qt::Key_Return);
    QCOMPARE(edit->text(), QStringLiteral("ins == VERIFY "));
    QCOMPARE(bar->State(), CFilterBar::Check::Valid);
    QTest::keyClick(KeyTarget(), Qt::Key_Return);
    QCOMPARE(List()->RowCount(), 2);

    // Esc on a wrong expression closes the bar, and its error leaves the
    // status bar with it.
    QTest::keyClicks(KeyTarget(), QStringLiteral("and"));
    while (QApplication::activePopupWidget() != nullptr)
        QTest::keyClick(KeyTarget(), Qt::Key_Escape);
    QCOMPARE(bar->State(), CFilterBar::Check::Invalid);
    QVERIFY(m_frame->statusBar()->currentMessage().startsWith(QStringLiteral("Error at column")));
    QTest::keyClick(KeyTarget(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QCOMPARE(m_frame->statusBar()->currentMessage(), QString());
}

void AnalysisTest::dropTraceFiles()
{
    const QString good = WriteFixture(QStringLiteral("dropped.qtr"));
    const QString text = m_dir.filePath(QStringLiteral("notes.qtr"));
    {
        QFile f(text);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("just some notes\n");
    }
    auto drop = [this](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = m_frame->CmdList()->mapTo(m_frame.get(), QPoint(20, 20));
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_frame.get(), &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_frame.get(), &dropped);
        QCoreApplication::processEvents();
        return dropped.isAccepted();
    };
    // What is not a trace is refused: a text file, two files, a folder, a
    // web address.
    QVERIFY(!drop({QUrl::fromLocalFile(text)}));
    QVERIFY(!drop({QUrl::fromLocalFile(good), QUrl::fromLocalFile(good)}));
    QVERIFY(!drop({QUrl::fromLocalFile(m_dir.path())}));
    QVERIFY(!drop({QUrl(QStringLiteral("https://example.invalid/a.qtr"))}));
    // While a recording runs nothing is taken.
    m_readers->list[0].Monitored = 1;
    QVERIFY(!drop({QUrl::fromLocalFile(good)}));
    m_readers->list[0].Monitored = 0;
    // A trace over unsaved items: the save question first (Discard here).
    m_doc->AppendItem(filter_fixture::Item(0, 0x00310038, 1, {}, {6, 0, 0, 0}, 0));
    m_doc->CanSave = 1;
    m_doc->SetModifiedFlag(true);
    ModalAnswerer answer([](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box != nullptr);
        QTest::mouseClick(box->button(QMessageBox::Discard), Qt::LeftButton);
    });
    QVERIFY(drop({QUrl::fromLocalFile(good)}));
    QTRY_COMPARE(m_doc->GetItemCount(), size_t(12));
    QCOMPARE(answer.count, 1);
    QCOMPARE(m_frame->RecentFiles().value(0), QFileInfo(good).absoluteFilePath());

    // A recording's journal (what a window or qtr record that was stopped
    // short leaves) opens the same way, whatever its name.
    const QString journal = m_dir.filePath(QStringLiteral("recording-1"));
    {
        CVarnoltDoc source;
        filter_fixture::Fill(source);
        CJournalWriter w;
        QCOMPARE(w.Create(journal.toStdString()), 0);
        for (const ReaderInfo& r : filter_fixture::Readers())
            QCOMPARE(w.AppendReader(r), 0);
        for (size_t i = 0; i + 2 < source.GetItemCount(); ++i)
            QCOMPARE(w.AppendItem(*source.GetItem(i)), 0);
        QCOMPARE(w.Close(false), 0);  // cut short: no end record
    }
    QVERIFY(drop({QUrl::fromLocalFile(journal)}));
    QTRY_COMPARE(m_doc->GetItemCount(), size_t(10));
    QCOMPARE(List()->RowCount(), 10);
    QCOMPARE(List()->CellText(2, 12), QStringLiteral("SELECT"));
}

void AnalysisTest::longListSearchesBesideTheEventLoop()
{
    // A list long enough to be searched beside the event loop: the
    // fixture's twelve items over and over.
    FillFixture();
    const uint32_t copies = CCmdListView::kBackgroundRows / 12 + 2;
    for (uint32_t c = 1; c < copies; ++c)
        for (auto& item : filter_fixture::Items()) {
            item->ItemId += 12 * c;
            m_doc->AppendItem(std::move(item));
        }
    QCoreApplication::processEvents();
    const int rows = List()->RowCount();
    QCOMPARE(rows, static_cast<int>(12 * copies));
    CFindBar* find = m_frame->FindBar();
    CFilterBar* filter = m_frame->FilterBar();

    // Find, forward round the end and backward: the row the list's own walk
    // gives, while the window goes on answering (the search is still under
    // way when the key has been handled).
    struct FindCase {
        const char* text;
        int from;
        bool forward;
    };
    const FindCase finds[] = {{"VERIFY", rows - 5, true}, {"Other Reader", 30000, false}, {"63 C2", 0, true}};
    for (const FindCase& c : finds) {
        List()->GoToRow(c.from);
        bool wrapped = false;
        const int expect = List()->FindRow(CFindPattern(c.text), c.forward, &wrapped);
        QVERIFY(expect >= 0);
        find->Open();
        find->Edit()->setText(QString::fromLatin1(c.text));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, c.forward ? Qt::NoModifier : Qt::ShiftModifier);
        QVERIFY2(find->Searching(), c.text);
        QTRY_VERIFY(!find->Searching());
        QCOMPARE(List()->currentIndex().row(), expect);
        QCOMPARE(find->Result(), !wrapped    ? QString()
                                 : c.forward ? QStringLiteral("wrapped to the top")
                                             : QStringLiteral("wrapped to the end"));
    }
    // Esc stops a search (the bar stays, the row too); Esc again closes.
    List()->GoToRow(100);
    find->Edit()->setText(QStringLiteral("nowhere to be found"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(find->Searching());
    ShootNow(m_frame.get(), QStringLiteral("find-progress.png"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!find->Searching());
    QCOMPARE(find->Result(), QStringLiteral("stopped"));
    QVERIFY(find->isVisible());
    QCOMPARE(List()->currentIndex().row(), 100);
    QTest::qWait(50);  // nothing comes of the stopped search
    QCOMPARE(List()->currentIndex().row(), 100);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(find->isHidden());

    // Filters from the bar: the previous rows stay shown until the new
    // filter is done; then exactly the rows the list's own filter keeps.
    auto keep = [this](const char* expression) {
        auto f = std::make_shared<CFilter>();
        f->Parse(expression);
        List()->SetFilter(f);
        std::vector<const CTraceItem*> kept;
        for (int r = 0; r < List()->RowCount(); ++r)
            kept.push_back(List()->RowItem(r));
        List()->SetFilter(nullptr);
        return kept;
    };
    for (const char* expression : {"ins == VERIFY", "failed", "text ~ 'other reader' and not failed"}) {
        const std::vector<const CTraceItem*> expect = keep(expression);
        Activate();
        List()->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
        QWidget* bar = QApplication::focusWidget();
        QCOMPARE(bar, static_cast<QWidget*>(filter->Combo()));
        QTest::keyClick(bar, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(bar, QString::fromLatin1(expression));
        QTest::keyClick(bar, Qt::Key_Return);
        QVERIFY2(filter->Filtering(), expression);
        QCOMPARE(List()->IsFiltered(), false);
        QTRY_VERIFY(!filter->Filtering());
        QVERIFY(List()->IsFiltered());
        QCOMPARE(List()->RowCount(), static_cast<int>(expect.size()));
        for (int r = 0; r < List()->RowCount(); ++r)
            QVERIFY(List()->RowItem(r) == expect[static_cast<size_t>(r)]);
        filter->Close();
    }
    // Esc stops filtering: the filter that was on stays on.
    filter->Apply(QStringLiteral("ins == VERIFY"));
    QTRY_VERIFY(!filter->Filtering());
    const int verified = List()->RowCount();
    Activate();
    filter->Open();
    QWidget* bar = QApplication::focusWidget();
    QCOMPARE(bar, static_cast<QWidget*>(filter->Combo()));
    QTest::keyClick(bar, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(bar, QStringLiteral("failed"));
    QTest::keyClick(bar, Qt::Key_Return);
    QVERIFY(filter->Filtering());
    ShootNow(m_frame.get(), QStringLiteral("filter-progress.png"));
    QTest::keyClick(bar, Qt::Key_Escape);
    QVERIFY(!filter->Filtering());
    QVERIFY(filter->isVisible());
    QTest::qWait(50);
    QCOMPARE(List()->RowCount(), verified);
    filter->Close();

    // Rows that go while a search runs (and their items with them) stop it
    // first: Cut of a row, then a new trace during a filter.
    find->Edit()->setText(QStringLiteral("nowhere to be found"));
    find->FindNext();
    QVERIFY(find->Searching());
    List()->GoToRow(7);
    List()->DeleteSelectedRows();
    QVERIFY(!find->Searching());
    filter->Apply(QStringLiteral("failed"));
    QVERIFY(filter->Filtering());
    m_doc->ClearTrace();
    QVERIFY(!filter->Filtering());
    QCOMPARE(List()->RowCount(), 0);
    QTest::qWait(50);
    QCOMPARE(List()->RowCount(), 0);
}

QTEST_MAIN(AnalysisTest)
#include "test_analysis.moc"
