#include "files/gui/QtClipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

namespace {
const QString kPlainText = QStringLiteral("text/plain");
}

bool CQtClipboard::Open()
{
    if (m_open || QApplication::clipboard() == nullptr)
        return false;
    m_open = true;
    return true;
}

void CQtClipboard::Close()
{
    m_open = false;
}

bool CQtClipboard::Empty()
{
    QApplication::clipboard()->clear();
    return true;
}

bool CQtClipboard::HasText() const
{
    const QMimeData* md = QApplication::clipboard()->mimeData();
    return md != nullptr && md->hasText();
}

bool CQtClipboard::GetText(std::string& text)
{
    const QMimeData* md = QApplication::clipboard()->mimeData();
    if (md == nullptr || !md->hasText())
        return false;
    // The bytes as placed when they are there; text of other programs
    // (which may come in other encodings) as UTF-8.
    const QByteArray raw = md->formats().contains(kPlainText) ? md->data(kPlainText) : md->text().toUtf8();
    text.assign(raw.constData(), static_cast<size_t>(raw.size()));
    return true;
}

bool CQtClipboard::SetText(const std::string& text)
{
    auto* md = new QMimeData;
    md->setData(kPlainText, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    QApplication::clipboard()->setMimeData(md);  // the clipboard owns it now
    return true;
}
