#include "shell/AboutDlg.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "ui/Icons.h"

namespace {
// Dialog units of the 8-point dialog font to pixels.
struct DialogUnits {
    double x;
    double y;
    QRect Rect(int left, int top, int w, int h) const
    {
        return QRect(qRound(left * x), qRound(top * y), qRound(w * x), qRound(h * y));
    }
};
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About Varnolt"));
    QFont f;
    f.setFamilies({QStringLiteral("MS Shell Dlg"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    f.setPointSize(8);
    setFont(f);
    const QFontMetrics fm(f);
    const DialogUnits du{fm.averageCharWidth() / 4.0, fm.height() / 8.0};
    setFixedSize(du.Rect(0, 0, 235, 55).size());

    auto* icon = new QLabel(this);
    icon->setPixmap(Icons::Program().pixmap(32, 32));
    icon->setGeometry(du.Rect(11, 17, 20, 20).adjusted(0, 0, 12, 12));

    auto* version = new QLabel(QStringLiteral("Varnolt Version 1.50"), this);
    version->setTextFormat(Qt::PlainText);
    version->setObjectName(QStringLiteral("version"));
    version->setGeometry(du.Rect(40, 10, 119, 8).adjusted(0, 0, 0, 4));

    auto* notice = new QLabel(QStringLiteral("Smart card reader traffic monitor"), this);
    notice->setTextFormat(Qt::PlainText);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setGeometry(du.Rect(40, 25, 143, 8).adjusted(0, 0, 0, 4));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setGeometry(du.Rect(178, 7, 50, 16));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
