#include "views/CmdEditView.h"

#include "store/TraceItem.h"
#include "text/Vocabulary.h"
#include "ui/GuiFonts.h"
#include "ui/PaletteColours.h"

#include <QEvent>

CCmdEditView::CCmdEditView(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(DialogFont12());
    ApplyPalette();
    setBackgroundVisible(false);
}

void CCmdEditView::ApplyPalette()
{
    // The read-only text on the normal background of text (white on a light
    // palette), not the greyed one of a read-only control, with the
    // palette's text colour on it.
    QPalette pal = palette();
    const bool dark = PaletteColours::IsDark(pal);
    const QColor base = dark ? pal.color(QPalette::Active, QPalette::Base) : QColor(Qt::white);
    const QColor text = PaletteColours::Readable(pal.color(QPalette::Active, QPalette::Text),
                                                 dark ? QColor(Qt::white) : QColor(Qt::black), base);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, base);
        pal.setColor(group, QPalette::Text, text);
    }
    const bool was = m_applying;
    m_applying = true;
    setPalette(pal);
    m_applying = was;
}

void CCmdEditView::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_applying) {
        // A new application palette: start again from it.
        m_applying = true;
        setPalette(QPalette());
        ApplyPalette();
        m_applying = false;
    }
}

void CCmdEditView::ReplaceText(const std::string& text)
{
    // The texts separate lines with CR LF; the control keeps plain line breaks.
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setFont(DialogFont12());
    setPlainText(s);
}

void CCmdEditView::ShowCommand(const CTraceItem* item)
{
    if (item == nullptr)
        return;
    ReplaceText(CommandDetailText(*item));
}

void CCmdEditView::ShowBytes(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0) {
        ReplaceText(std::string());
        return;
    }
    ReplaceText(BytesDetailText(data, length));
}

void CCmdEditView::ClearText()
{
    setPlainText(QString());
}
