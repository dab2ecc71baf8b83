#include "shell/FilterBar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "filter/Filter.h"
#include "views/CmdListView.h"

CFilterBar::CFilterBar(CCmdListView* list, QWidget* parent) : QWidget(parent), m_list(list)
{
    setObjectName(QStringLiteral("filterBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("Fi&lter:"), this);
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("filterExpression"));
    m_combo->setEditable(true);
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
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("x"));
    close->setToolTip(QStringLiteral("Close the filter bar and show every row (Esc)"));
    close->setAutoRaise(true);
    layout->addWidget(label);
    layout->addWidget(m_combo, 2);
    layout->addWidget(apply);
    layout->addWidget(m_error, 1);
    layout->addWidget(close);

    connect(apply, &QToolButton::clicked, this, [this] { Apply(); });
    connect(close, &QToolButton::clicked, this, &CFilterBar::Close);
    // Choosing an expression of the history applies it.
    // The combo box also says "activated" when the keyboard leaves an
    // expression that equals one of the history; only a choice is applied.
    connect(m_combo, &QComboBox::activated, this, [this](int) {
        if (!m_closing && !m_focusLeft && !isHidden() && m_list != nullptr)
            Apply();
    });
    m_combo->lineEdit()->installEventFilter(this);
    m_combo->installEventFilter(this);
    hide();
}

void CFilterBar::Open()
{
    show();
    m_combo->setFocus(Qt::ShortcutFocusReason);
    m_combo->lineEdit()->selectAll();
}

void CFilterBar::Close()
{
    // (Hiding takes the focus from the expression; nothing is applied then.)
    m_closing = true;
    hide();
    m_closing = false;
    m_error->clear();
    if (m_list != nullptr) {
        m_list->SetFilter(nullptr);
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

bool CFilterBar::Apply(const QString& expression)
{
    if (isHidden())
        show();
    m_combo->setEditText(expression);
    return Apply();
}

bool CFilterBar::Apply()
{
    if (m_list == nullptr)
        return false;
    const QString text = m_combo->currentText();
    const QByteArray utf8 = text.toUtf8();
    auto filter = std::make_shared<CFilter>();
    FilterError e;
    if (!filter->Parse(std::string(utf8.constData(), static_cast<size_t>(utf8.size())), &e)) {
        // A wrong expression filters nothing; the place of the fault is
        // shown and the cursor put there.
        m_list->SetFilter(nullptr);
        m_error->setText(QStringLiteral("Error at column %1: %2").arg(e.Column).arg(QString::fromUtf8(e.Message.c_str())));
        m_error->setToolTip(text);
        // Columns count characters; the edit counts UTF-16 units.
        const QString before = QString::fromUtf8(utf8.constData(), static_cast<qsizetype>(e.Position));
        m_combo->lineEdit()->setCursorPosition(static_cast<int>(before.size()));
        return false;
    }
    m_error->clear();
    m_error->setToolTip(QString());
    m_list->SetFilter(filter->IsEmpty() ? nullptr : std::shared_ptr<const CFilter>(std::move(filter)));
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty() && (m_history.isEmpty() || m_history.front() != trimmed)) {
        m_history.removeAll(trimmed);
        m_history.prepend(trimmed);
        while (m_history.size() > kHistorySize)
            m_history.removeLast();
        RebuildHistory();
        m_combo->setEditText(text);
        emit historyChanged();
    }
    return true;
}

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
        if (event->type() == QEvent::FocusIn)
            m_focusLeft = false;
        else if (event->type() == QEvent::FocusOut)
            m_focusLeft = static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason;
    }
    if (watched == m_combo->lineEdit() && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Apply();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
