#include "views/CmdEditView.h"

#include "store/TraceItem.h"
#include "text/Vocabulary.h"
#include "ui/GuiFonts.h"

CCmdEditView::CCmdEditView(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(DialogFont12());
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::Base, Qt::white);
    setPalette(pal);
    setBackgroundVisible(false);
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
