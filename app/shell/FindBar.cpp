/*
 * Searches the command list for the text of one line edit and reports the outcome in a label. The
 * buttons, Enter and FindNext or FindPrevious all lead to Find, which cancels a running search and
 * starts a new one in the list. The row comes back through the findFinished signal to Found, which
 * moves the list there. m_searching marks a search as this bar's own, since the filter bar hears
 * the same progress and cancel signals.
 */
#include "shell/FindBar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "filter/Filter.h"
#include "views/CmdListView.h"

CFindBar::CFindBar(CCmdListView* list, QWidget* parent) : QWidget(parent), m_list(list)
{
    setObjectName(QStringLiteral("findBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("Fi&nd:"), this);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("findText"));
    m_edit->setPlaceholderText(QStringLiteral("text in any cell, or bytes such as A4 04 00"));
    m_edit->setClearButtonEnabled(true);
    label->setBuddy(m_edit);
    m_previous = new QToolButton(this);
    m_previous->setText(QStringLiteral("Previous"));
    m_previous->setToolTip(QStringLiteral("Find Previous (Shift+F3)"));
    m_next = new QToolButton(this);
    m_next->setText(QStringLiteral("Next"));
    m_next->setToolTip(QStringLiteral("Find Next (F3)"));
    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("findResult"));
    // Keeps room for a long result, so the buttons beside the label do not move when its text
    // changes.
    m_result->setMinimumWidth(m_result->fontMetrics().horizontalAdvance(QStringLiteral("wrapped to the top")) + 8);
    m_stop = new QToolButton(this);
    m_stop->setObjectName(QStringLiteral("findStop"));
    m_stop->setText(QStringLiteral("Stop"));
    m_stop->setToolTip(QStringLiteral("Stop the search (Esc)"));
    m_stop->hide();
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("x"));
    close->setToolTip(QStringLiteral("Close the find bar (Esc)"));
    close->setAutoRaise(true);
    layout->addWidget(label);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_previous);
    layout->addWidget(m_next);
    layout->addWidget(m_result);
    layout->addWidget(m_stop);
    layout->addWidget(close);

    connect(m_next, &QToolButton::clicked, this, [this] { Find(true); });
    connect(m_previous, &QToolButton::clicked, this, [this] { Find(false); });
    connect(close, &QToolButton::clicked, this, &CFindBar::Close);
    connect(m_stop, &QToolButton::clicked, this, &CFindBar::Stop);
    // A long list is searched beside the event loop: the bar says how far
    // the search is and takes its result when it comes.
    if (m_list != nullptr) {
        connect(m_list, &CCmdListView::findFinished, this, &CFindBar::Found);
        connect(m_list, &CCmdListView::searchProgress, this, [this](int percent) {
            if (m_searching)
                m_result->setText(QStringLiteral("searching %1%").arg(percent));
        });
        connect(m_list, &CCmdListView::searchCancelled, this, [this] {
            if (!m_searching)
                return;
            // Resets the flag and hides the Stop button; a later progress signal then no longer
            // overwrites "stopped".
            SetSearching(false);
            m_result->setText(QStringLiteral("stopped"));
        });
    }
    // A result belongs to the text that was searched, so typing removes it.
    connect(m_edit, &QLineEdit::textEdited, this, [this] { m_result->clear(); });
    m_edit->installEventFilter(this);
    hide();
}

void CFindBar::Open()
{
    show();
    m_edit->setFocus(Qt::ShortcutFocusReason);
    m_edit->selectAll();
}

void CFindBar::Close()
{
    // Stopped before the label is cleared, because a cancelled search writes "stopped" into it.
    Stop();
    hide();
    m_result->clear();
    if (m_list != nullptr)
        m_list->setFocus(Qt::OtherFocusReason);
}

QString CFindBar::Text() const
{
    return m_edit->text();
}

QString CFindBar::Result() const
{
    return m_result->text();
}

void CFindBar::FindNext()
{
    Find(true);
}

void CFindBar::FindPrevious()
{
    Find(false);
}

// Starts a search in the given direction. Blank text opens the bar instead, so that the user can
// type something.
void CFindBar::Find(bool forward)
{
    if (m_edit->text().trimmed().isEmpty()) {
        Open();
        return;
    }
    if (isHidden())
        show();
    const QByteArray text = m_edit->text().toUtf8();
    const CFindPattern pattern(std::string(text.constData(), static_cast<size_t>(text.size())));
    // A search under way gives way to this one.
    m_list->CancelSearch();
    // Kept for Found, which picks the wrap message by direction.
    m_forward = forward;
    // Set after the cancel, whose signal would clear it, and before StartFind, so that a result
    // arriving within that call is not ignored by Found.
    SetSearching(true);
    m_list->StartFind(pattern, forward);
}

bool CFindBar::Searching() const
{
    return m_searching;
}

// Only asks the list to cancel; the searchCancelled handler resets the state.
void CFindBar::Stop()
{
    if (m_searching && m_list != nullptr)
        m_list->CancelSearch();
}

void CFindBar::SetSearching(bool on)
{
    m_searching = on;
    m_stop->setVisible(on);
}

// Takes the list's answer. Results that come when no search of this bar is running are dropped,
// and a negative row means that nothing matched.
void CFindBar::Found(int row, bool wrapped)
{
    if (!m_searching)
        return;
    SetSearching(false);
    if (row < 0) {
        m_result->setText(QStringLiteral("not found"));
        return;
    }
    m_list->GoToRow(row);
    m_result->setText(wrapped
                          ? (m_forward ? QStringLiteral("wrapped to the top") : QStringLiteral("wrapped to the end"))
                          : QString());
}

bool CFindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Enter looks forward, Shift+Enter backward.
            Find(!(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            // Esc stops a search under way; otherwise it closes the bar.
            if (m_searching)
                Stop();
            else
                Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
