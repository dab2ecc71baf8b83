// The window as an analyst uses it, through the real widgets and the keys
// a user presses (sent to the widget that has the focus): the filter bar's
// Enter and Esc, a dark palette (contrast of every text), a file that cannot
// be read, the bar under the decode tree, the recent files after File Open,
// the name offered by Save, Start after a file, the rate of new rows and the
// save question's keys.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <deque>
#include <functional>

#include "../filter/FilterFixture.h"
#include "files/TraceFile.h"
#include "files/gui/FileDialogs.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdEditView.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"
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
    ReaderInfo* GetAt(unsigned i) const override { return i < list.size() ? const_cast<ReaderInfo*>(&list[i]) : nullptr; }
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
            QWidget* w = QApplication::activeModalWidget();
            if (w == nullptr || w == m_last)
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

QString ShotPath(const QString& name)
{
    const QByteArray dir = qgetenv("VARNOLT_SHOTS");
    return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir) + QLatin1Char('/') + name;
}

void Shoot(QWidget* w, const QString& name)
{
    const QString path = ShotPath(name);
    if (!path.isEmpty())
        w->grab().save(path);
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

private:
    std::unique_ptr<CMainFrame> MakeFrame();
    void FillFixture();
    CCmdListView* List() const { return m_frame->CmdList(); }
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
    if (!doc.SaveFile(path.toStdString()).Ok())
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
    QCOMPARE(List()->RowCount(), 4);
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
        {"future.qtr", version999, QStringLiteral("unsupported trace file version 999")},
        {"empty.qtr", QByteArray(), QStringLiteral("An attempt was made to access an unnamed file past its end.")},
        {"two-bytes.qtr", QByteArray("\x96\x00", 2), QStringLiteral("An attempt was made to access an unnamed file past its end.")},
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
        QCOMPARE(m_dialogs.errors, QStringList{c.message});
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
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, c.key, c.modifiers);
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

QTEST_MAIN(AnalysisTest)
#include "test_analysis.moc"
