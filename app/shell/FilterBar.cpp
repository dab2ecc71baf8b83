/*
 * Turns the expression typed in a combo box into a row filter on the command list. An edit passes
 * through CheckExpression, which parses and colours but leaves the list alone; Apply parses again
 * and hands the result to the list's StartFilter. The end, progress or cancelling of that run
 * comes back as signals from the list, heeded only while m_filtering is set. Completions are
 * worked out from the text before the cursor, and an expression that parses joins the history.
 * Detach clears m_list, after which nothing more is applied.
 */
#include "shell/FilterBar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <QAbstractItemView>
#include <QCompleter>
#include <QRegularExpression>
#include <QStringListModel>

#include <set>

#include "text/Codes.h"
#include "text/Instructions.h"
#include "filter/Filter.h"
#include "ui/PaletteColours.h"
#include "views/CmdListView.h"

namespace {

// Quotes keep a name with a space together as one word: GET DATA becomes "GET DATA", while VERIFY
// stays bare.
QString Quoted(const QString& name)
{
    return name.contains(QLatin1Char(' ')) ? QLatin1Char('"') + name + QLatin1Char('"') : name;
}

// Offered where no comparison stands before the word. The list is a static built on the first
// call; OfferCompletions sorts a copy of it, so the order here is free.
const QStringList& FieldWords()
{
    static const QStringList words = {QStringLiteral("reader"), QStringLiteral("code"), QStringLiteral("status"),
                                      QStringLiteral("ins"),    QStringLiteral("cla"),  QStringLiteral("sw"),
                                      QStringLiteral("sw1"),    QStringLiteral("len"),  QStringLiteral("in"),
                                      QStringLiteral("out"),    QStringLiteral("text"), QStringLiteral("failed"),
                                      QStringLiteral("marked"), QStringLiteral("item"), QStringLiteral("channel"),
                                      QStringLiteral("and"),    QStringLiteral("or"),   QStringLiteral("not")};
    return words;
}

// The instruction names of the interindustry, proprietary (8x) and PC/SC
// (FF) classes.
const QStringList& InsWords()
{
    // Built on the first call and kept, because it takes 3 x 256 = 768 lookups. The set drops a
    // name that several classes share, and a null name is skipped.
    static const QStringList words = [] {
        std::set<QString> names;
        for (int cla : {0x00, 0x80, 0xFF})
            for (int ins = 0; ins < 256; ++ins)
                if (const char* n = InsName(static_cast<uint8_t>(cla), static_cast<uint8_t>(ins)))
                    names.insert(Quoted(QString::fromUtf8(n)));
        return QStringList(names.begin(), names.end());
    }();
    return words;
}

// The smart card requests by their short names: transmit, "get attribute".
const QStringList& CodeWords()
{
    static const QStringList words = [] {
        std::set<QString> names;
        // Control codes carry the transfer method in their two low bits, so function numbers lie 4
        // apart: k = 2 gives 0x00310008. Codes without a name are skipped.
        for (uint32_t k = 0; k < 256; ++k)
            if (const char* n = RequestCodeName(0x00310000u + 4 * k)) {
                QString s = QString::fromUtf8(n);
                // The underscores become spaces before Quoted looks at the name, since a space is
                // what makes it add the quotes.
                s.remove(QStringLiteral("IOCTL_SMARTCARD_"));
                names.insert(Quoted(s.toLower().replace(QLatin1Char('_'), QLatin1Char(' '))));
            }
        return QStringList(names.begin(), names.end());
    }();
    return words;
}

const QStringList& StatusWords()
{
    static const QStringList words = [] {
        std::set<QString> names;
        for (const NtStatusDef& d : NtStatusDefs()) {
            // The prefix is seven characters long: STATUS_SUCCESS is offered as success. A name
            // without it is kept whole. Underscores stay, so these words need no quotes.
            QString s = QString::fromUtf8(d.Name);
            if (s.startsWith(QLatin1String("STATUS_")))
                s = s.mid(7);
            names.insert(s.toLower());
        }
        return QStringList(names.begin(), names.end());
    }();
    return words;
}

}  // namespace

// Builds the row of widgets, connects the list's signals and leaves the bar hidden. The list may
// be null: then no signals are connected and Apply returns false.
CFilterBar::CFilterBar(CCmdListView* list, QWidget* parent) : QWidget(parent), m_list(list)
{
    setObjectName(QStringLiteral("filterBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("Fi&lter:"), this);
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("filterExpression"));
    m_combo->setEditable(true);
    // Enter must not add the text to the combo box by itself; its items come from m_history
    // through RebuildHistory.
    m_combo->setInsertPolicy(QComboBox::NoInsert);
    m_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_combo->setMinimumContentsLength(30);
    m_combo->lineEdit()->setPlaceholderText(QStringLiteral("for example: ins == VERIFY and sw != 9000 (qtr --help)"));
    m_combo->lineEdit()->setClearButtonEnabled(true);
    label->setBuddy(m_combo);
    auto* apply = new QToolButton(this);
    apply->setText(QStringLiteral("Apply"));
    apply->setToolTip(QStringLiteral("Hide the rows the expression does not keep (Enter)"));
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("filterError"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QLabel(this);
    m_progress->setObjectName(QStringLiteral("filterProgress"));
    m_stop = new QToolButton(this);
    m_stop->setObjectName(QStringLiteral("filterStop"));
    m_stop->setText(QStringLiteral("Stop"));
    m_stop->setToolTip(QStringLiteral("Stop filtering; the filter on stays (Esc)"));
    m_stop->hide();
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("x"));
    close->setToolTip(QStringLiteral("Close the filter bar and show every row (Esc)"));
    close->setAutoRaise(true);
    layout->addWidget(label);
    layout->addWidget(m_combo, 2);
    layout->addWidget(apply);
    layout->addWidget(m_error, 1);
    layout->addWidget(m_progress);
    layout->addWidget(m_stop);
    layout->addWidget(close);

    connect(apply, &QToolButton::clicked, this, [this] { Apply(); });
    connect(close, &QToolButton::clicked, this, &CFilterBar::Close);
    connect(m_stop, &QToolButton::clicked, this, &CFilterBar::Stop);
    // A long list is filtered beside the event loop: the bar says how far.
    if (m_list != nullptr) {
        // The flag is tested because the list can also finish a filter that this bar did not
        // start.
        connect(m_list, &CCmdListView::filterFinished, this, [this] {
            if (m_filtering)
                SetFiltering(false);
        });
        // The find bar listens to the same progress and cancel signals, so m_filtering tells whose
        // run is meant.
        connect(m_list, &CCmdListView::searchProgress, this, [this](int percent) {
            if (m_filtering)
                m_progress->setText(QStringLiteral("filtering %1%").arg(percent));
        });
        connect(m_list, &CCmdListView::searchCancelled, this, [this] {
            if (!m_filtering)
                return;
            // This clears the progress label, so "stopped" has to be written after it.
            SetFiltering(false);
            m_progress->setText(QStringLiteral("stopped"));
        });
    }
    // Choosing an expression of the history applies it.
    // The combo box also says "activated" when the keyboard leaves an
    // expression that equals one of the history; only a choice is applied.
    connect(m_combo, &QComboBox::activated, this, [this](int) {
        // Hiding the bar in Close and moving the focus elsewhere can both raise "activated";
        // m_closing, m_focusLeft and isHidden each rule out such a case.
        if (!m_closing && !m_focusLeft && !isHidden() && m_list != nullptr)
            Apply();
    });
    m_combo->lineEdit()->installEventFilter(this);
    m_combo->installEventFilter(this);

    // Checked as typed; completed from the language's words.
    m_combo->setCompleter(nullptr);
    m_words = new QStringListModel(this);
    m_completer = new QCompleter(m_words, this);
    // The completer is attached as a widget helper and not through setCompleter, so a chosen word
    // goes to InsertCompletion and does not replace the whole expression.
    m_completer->setWidget(m_combo->lineEdit());
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    // This promises the completer a sorted model, which it searches on that assumption.
    // OfferCompletions has to keep the promise whenever it refills m_words.
    m_completer->setModelSorting(QCompleter::CaseInsensitivelySortedModel);
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), this, &CFilterBar::InsertCompletion);
    // textEdited comes from the user's typing alone, so text set by code does not open the popup.
    connect(m_combo->lineEdit(), &QLineEdit::textEdited, this, [this] {
        CheckExpression();
        OfferCompletions();
    });
    // Text set by code, as by setEditText, is checked through this signal.
    connect(m_combo, &QComboBox::editTextChanged, this, [this] { CheckExpression(); });
    hide();
}

// Parses the text into a filter that is thrown away, so the list is never touched. The outcome
// goes to m_state, m_checkError, the edit's colour and tooltip, and the checkMessage signal.
void CFilterBar::CheckExpression()
{
    const QString text = m_combo->currentText();
    QLineEdit* edit = m_combo->lineEdit();
    // The palette is taken from the combo box, not from the edit, so the tint of an earlier check
    // does not carry over.
    QPalette pal = m_combo->palette();
    Check state = Check::Empty;
    m_checkError.clear();
    if (!text.trimmed().isEmpty()) {
        CFilter f;
        FilterError e;
        const QByteArray utf8 = text.toUtf8();
        if (f.Parse(std::string(utf8.constData(), static_cast<size_t>(utf8.size())), &e)) {
            state = Check::Valid;
        } else {
            state = Check::Invalid;
            m_checkError =
                QStringLiteral("Error at column %1: %2").arg(e.Column).arg(QString::fromUtf8(e.Message.c_str()));
        }
    }
    m_state = state;
    // The error of the last Apply goes once its expression is edited (the
    // check of the new one is in the tooltip and the status bar).
    if (!m_error->text().isEmpty() && m_error->toolTip() != text) {
        // Apply keeps the failing expression as this label's tooltip. While the text still equals
        // it, the error stays.
        m_error->clear();
        m_error->setToolTip(QString());
    }
    // Green for an expression that reads, red for one that does not; both
    // from the palette, the text readable on them.
    if (state == Check::Empty) {
        edit->setPalette(pal);
    } else {
        const QColor tint = state == Check::Valid ? QColor(0xC8, 0xF0, 0xC8) : QColor(0xFF, 0xC8, 0xC8);
        for (auto group : {QPalette::Active, QPalette::Inactive})
            pal.setColor(group, QPalette::Base, PaletteColours::Tint(pal, tint));
        edit->setPalette(pal);
    }
    edit->setToolTip(state == Check::Invalid ? m_checkError
                     : state == Check::Valid ? QStringLiteral("Enter applies the expression; Esc closes the bar")
                                             : QString());
    // Sent with an empty text too, so that an earlier message leaves the status bar.
    emit checkMessage(m_checkError);
}

// Returns the index where the word before the cursor begins. A word is a run of letters, digits,
// dots and underscores, or starts at a quote with no second one of its kind before the cursor.
// With the cursor at the end of: ins == "get re, the start is 7 and the word is "get re with its
// quote.
int CFilterBar::WordStart(QString* word) const
{
    const QLineEdit* edit = m_combo->lineEdit();
    const QString before = edit->text().left(edit->cursorPosition());
    static const QRegularExpression tail(QStringLiteral("(\"[^\"]*|'[^']*|[A-Za-z0-9_.]*)$"));
    const QRegularExpressionMatch m = tail.match(before);
    // The last alternative also matches nothing, so after a space the start is the cursor itself
    // and the word is empty.
    const int start = m.hasMatch() ? static_cast<int>(m.capturedStart(1)) : static_cast<int>(before.size());
    if (word != nullptr)
        *word = before.mid(start);
    return start;
}

QStringList CFilterBar::Completions() const
{
    const QLineEdit* edit = m_combo->lineEdit();
    const int start = WordStart(nullptr);
    const QString before = edit->text().left(start);
    // Looks for a field and an operator directly before the word. In: ins == ver, the text before
    // the word is "ins == ", so the captured field is ins and instruction names are offered.
    static const QRegularExpression valueOf(QStringLiteral("([A-Za-z0-9]+)\\s*(==|!=|~|<|>)\\s*$"));
    const QRegularExpressionMatch m = valueOf.match(before);
    if (!m.hasMatch())
        return FieldWords();
    const QString field = m.captured(1).toLower();
    if (field == QLatin1String("ins"))
        return InsWords();
    if (field == QLatin1String("code"))
        return CodeWords();
    if (field == QLatin1String("status"))
        return StatusWords();
    if (field == QLatin1String("failed") || field == QLatin1String("marked"))
        return {QStringLiteral("true"), QStringLiteral("false")};
    // Fields with free values, such as sw or len, offer nothing, and OfferCompletions then hides
    // the popup.
    return {};
}

void CFilterBar::OfferCompletions()
{
    QString word;
    WordStart(&word);
    const QString bare = word.startsWith(QLatin1Char('"')) || word.startsWith(QLatin1Char('\'')) ? word.mid(1) : word;
    const QStringList words = Completions();
    // An empty word offers nothing, so the popup does not open after each space. A double quote
    // alone is enough to ask for the whole list.
    if (words.isEmpty() || (bare.isEmpty() && !word.startsWith(QLatin1Char('"')))) {
        m_completer->popup()->hide();
        return;
    }
    QStringList sorted = words;
    sorted.sort(Qt::CaseInsensitive);  // the completer searches it in this order
    m_words->setStringList(sorted);
    m_completer->setCompletionPrefix(word);
    // "get" finds "get attribute" in its quotes too.
    if (m_completer->completionCount() == 0 && !word.startsWith(QLatin1Char('"')))
        m_completer->setCompletionPrefix(QLatin1Char('"') + word);
    // A single match that equals the typed word, letter case aside, has nothing to add, so the
    // popup goes away.
    if (m_completer->completionCount() == 0 ||
        (m_completer->completionCount() == 1 &&
         m_completer->currentCompletion().compare(word, Qt::CaseInsensitive) == 0)) {
        m_completer->popup()->hide();
        return;
    }
    // Under the word being completed.
    const QLineEdit* edit = m_combo->lineEdit();
    const int x = edit->fontMetrics().horizontalAdvance(edit->text().left(WordStart(nullptr)));
    // Keeps the popup's left edge at least 60 pixels inside the edit: with a width of 300 and a
    // word at 400, x becomes 240. The inner max guards an edit narrower than 60.
    const QRect r(std::min(x, std::max(0, edit->width() - 60)), 0, m_completer->popup()->sizeHintForColumn(0) + 24,
                  edit->height());
    m_completer->complete(r);
}

// Replaces the text from the word's start to the cursor and keeps what follows. In: ins == ver,
// choosing VERIFY with the cursor at the end gives "ins == VERIFY " and puts the cursor at 7 + 7 =
// 14.
void CFilterBar::InsertCompletion(const QString& completion)
{
    QLineEdit* edit = m_combo->lineEdit();
    // Start and cursor are read before setText, which moves the cursor they depend on.
    const int start = WordStart(nullptr);
    const QString text = edit->text();
    const int cursor = edit->cursorPosition();
    const QString done = completion + QLatin1Char(' ');
    edit->setText(text.left(start) + done + text.mid(cursor));
    edit->setCursorPosition(start + static_cast<int>(done.size()));
    CheckExpression();
}

void CFilterBar::Open()
{
    show();
    m_combo->setFocus(Qt::ShortcutFocusReason);
    m_combo->lineEdit()->selectAll();
}

bool CFilterBar::Filtering() const
{
    return m_filtering;
}

// Asks the list to cancel and no more; the searchCancelled handler resets the flag and the Stop
// button.
void CFilterBar::Stop()
{
    if (m_filtering && m_list != nullptr)
        m_list->CancelSearch();
}

// Keeps the flag, the Stop button and the progress text in step. It overwrites the progress text,
// so a caller with a final word writes it afterwards.
void CFilterBar::SetFiltering(bool on)
{
    m_filtering = on;
    m_stop->setVisible(on);
    // While it runs, the progress keeps its room beside the error text.
    m_progress->setMinimumWidth(on ? m_progress->fontMetrics().horizontalAdvance(QStringLiteral("filtering 100%")) + 8
                                   : 0);
    if (on)
        m_progress->setText(QStringLiteral("filtering 0%"));
    else
        m_progress->clear();
}

void CFilterBar::Close()
{
    // (Hiding takes the focus from the expression; nothing is applied then.)
    m_closing = true;
    hide();
    m_closing = false;
    m_error->clear();
    // The status bar no longer speaks of an expression that is not shown.
    if (!m_checkError.isEmpty())
        emit checkMessage(QString());
    if (m_list != nullptr) {
        m_list->SetFilter(nullptr);  // a filter under way is stopped
        // Comes after SetFilter: should the list report a cancelled run, its handler writes
        // "stopped", and this clears it again.
        SetFiltering(false);
        m_list->setFocus(Qt::OtherFocusReason);
    }
}

QString CFilterBar::Expression() const
{
    return m_combo->currentText();
}

QString CFilterBar::Error() const
{
    return m_error->text();
}

// Unlike Prepare, this leaves the keyboard focus where it is. The text goes in first because the
// other Apply reads the expression from the combo box.
bool CFilterBar::Apply(const QString& expression)
{
    if (isHidden())
        show();
    m_combo->setEditText(expression);
    return Apply();
}

// Open selects the old text, then the new expression replaces it and the cursor goes to its end.
// Nothing is applied until the user presses Enter or Apply.
void CFilterBar::Prepare(const QString& expression)
{
    Open();
    m_combo->setEditText(expression);
    m_combo->lineEdit()->setCursorPosition(static_cast<int>(expression.size()));
}

// Parses the bar's text, and on success starts the filter and updates the history. True means that
// the expression was read, not that the filtering has finished.
bool CFilterBar::Apply()
{
    if (m_list == nullptr)
        return false;
    const QString text = m_combo->currentText();
    const QByteArray utf8 = text.toUtf8();
    // Shared, because the list may still be filtering with it after this method has returned.
    auto filter = std::make_shared<CFilter>();
    filter->SetMarks(m_list->Model());  // "marked": the list's marks
    FilterError e;
    if (!filter->Parse(std::string(utf8.constData(), static_cast<size_t>(utf8.size())), &e)) {
        // A wrong expression changes nothing: the filter on stays; the
        // place of the fault is shown and the cursor put there.
        m_error->setText(
            QStringLiteral("Error at column %1: %2").arg(e.Column).arg(QString::fromUtf8(e.Message.c_str())));
        m_error->setToolTip(text);
        // Columns count characters; the edit counts UTF-16 units.
        const QString before = QString::fromUtf8(utf8.constData(), static_cast<qsizetype>(e.Position));
        // e.Position counts UTF-8 bytes, so the text before it is decoded again to get the cursor
        // index: three bytes holding an accented letter and a space give index 2.
        m_combo->lineEdit()->setCursorPosition(static_cast<int>(before.size()));
        return false;
    }
    m_error->clear();
    m_error->setToolTip(QString());
    // A filter under way gives way to this one; a long list is filtered
    // beside the event loop (the filter on stays until the new one is done).
    m_list->CancelSearch();
    // Set before StartFilter, so that a filter that ends within the call is still taken as this
    // bar's. Set after CancelSearch, whose signal would otherwise switch the new run off.
    SetFiltering(true);
    // An expression with nothing in it becomes a null filter, which shows every row.
    m_list->StartFilter(filter->IsEmpty() ? nullptr : std::shared_ptr<const CFilter>(std::move(filter)));
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty() && (m_history.isEmpty() || m_history.front() != trimmed)) {
        // An older copy is taken out first, so an expression moves to the front and is not listed
        // twice: applying C with A, B, C stored gives C, A, B.
        m_history.removeAll(trimmed);
        m_history.prepend(trimmed);
        while (m_history.size() > kHistorySize)
            m_history.removeLast();
        RebuildHistory();
        // RebuildHistory empties the edit, so the text as typed is put back.
        m_combo->setEditText(text);
        emit historyChanged();
    }
    return true;
}

// Takes the stored history, newest first. Blank entries, repeats and those beyond kHistorySize are
// dropped. historyChanged is not emitted, so loading the history does not look like a change to
// it.
void CFilterBar::SetHistory(const QStringList& history)
{
    m_history.clear();
    for (const QString& h : history)
        if (!h.trimmed().isEmpty() && !m_history.contains(h.trimmed()) && m_history.size() < kHistorySize)
            m_history << h.trimmed();
    const QString text = m_combo->currentText();
    RebuildHistory();
    m_combo->setEditText(text);
}

// Fills the combo box from m_history with its signals blocked, so these steps do not set off
// checks or an Apply. The edit is left empty; callers save its text before and restore it after.
void CFilterBar::RebuildHistory()
{
    const QSignalBlocker block(m_combo);
    m_combo->clear();
    m_combo->addItems(m_history);
    m_combo->setCurrentIndex(-1);
}

void CFilterBar::Detach()
{
    m_list = nullptr;
}

bool CFilterBar::eventFilter(QObject* watched, QEvent* event)
{
    // (The combo box is its edit's focus proxy and hands it the focus
    // events itself; both are watched.)
    if (watched == m_combo->lineEdit() || watched == m_combo) {
        // Focus that goes to a popup, such as the history list, does not count as leaving;
        // otherwise a choice made there would not be applied.
        if (event->type() == QEvent::FocusIn)
            m_focusLeft = false;
        else if (event->type() == QEvent::FocusOut)
            m_focusLeft = static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason;
    }
    // The keys reach the combo box first (it has the focus and hands them
    // to its edit itself): both are watched.
    if ((watched == m_combo->lineEdit() || watched == m_combo) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Apply();
            // The key ends here. Passed on, it could reach the other watched widget and apply the
            // expression a second time.
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            // Esc stops a filter under way; otherwise it closes the bar.
            if (m_filtering)
                Stop();
            else
                Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
