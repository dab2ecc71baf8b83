#include "print/gui/TracePrinter.h"

#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/PrintUtility.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPicture>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QTextDocument>

#include <cmath>

namespace {

QColor Rgb(uint32_t rgb)
{
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The screen's pixels per logical inch: one logical unit of the page. A
// recorded page (QPicture) is laid out at this resolution and scaled to the
// printer's when it is played back.
double ScreenDpi(bool vertical)
{
    const QPicture probe;
    const int dpi = vertical ? probe.logicalDpiY() : probe.logicalDpiX();
    return dpi > 0 ? dpi : 96.0;
}

// One page recorded with a painter; texts in an Arial (or its substitute)
// whose line fits the cell height.
class QtPrintCanvas : public IPrintCanvas {
public:
    QtPrintCanvas(QPainter& painter, const PrintRect& page) : m_p(painter), m_page(page) {}

    PrintTextSize MeasureText(const std::string& text, int cellHeight, bool italic) override
    {
        const Font& f = GetFont(cellHeight, italic);
        const QFontMetricsF fm(f.font, m_p.device());
        return {static_cast<int>(std::ceil(fm.horizontalAdvance(QString::fromStdString(text)))), cellHeight};
    }

    void DrawText(int x, int y, const std::string& text, int cellHeight, bool italic, uint32_t rgb) override
    {
        const Font& f = GetFont(cellHeight, italic);
        m_p.setFont(f.font);
        m_p.setPen(Rgb(rgb));
        m_p.drawText(QPointF(x, y + f.baseline), QString::fromStdString(text));
    }

    void DrawCellText(int x, int y, int w, int, const std::string& text, int cellHeight, bool centred) override
    {
        const Font& f = GetFont(cellHeight, false);
        const QString s = QString::fromStdString(text);
        double dx = 0;
        if (centred)
            dx = (w - QFontMetricsF(f.font, m_p.device()).horizontalAdvance(s)) / 2.0;
        m_p.setFont(f.font);
        m_p.setPen(Qt::black);
        m_p.drawText(QPointF(x + dx, y + f.baseline), s);
    }

    void DrawLine(int x1, int y1, int x2, int y2) override
    {
        m_p.setPen(QPen(Qt::black, 1, Qt::SolidLine, Qt::FlatCap));
        m_p.drawLine(QPointF(x1, y1 + 0.5), QPointF(x2, y2 + 0.5));
    }

    void FillRect(const PrintRect& r, uint32_t rgb) override
    {
        m_p.fillRect(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), Rgb(rgb));
    }

    void SetClipRows(int y0, int y1) override
    {
        m_p.setClipRect(QRect(m_page.left, y0, m_page.right - m_page.left, y1 - y0));
    }
    void ResetClip() override { m_p.setClipping(false); }

private:
    struct Font {
        QFont font;
        double baseline = 0;
    };

    const Font& GetFont(int cellHeight, bool italic)
    {
        const int key = cellHeight * 2 + (italic ? 1 : 0);
        auto it = m_fonts.find(key);
        if (it != m_fonts.end())
            return *it;
        Font f;
        f.font = QFont(QStringLiteral("Arial"));
        // Plain glyphs, as a printer's text output draws them: no ligatures.
        f.font.setStyleHint(QFont::SansSerif, QFont::PreferNoShaping);
        f.font.setItalic(italic);
        // The largest pixel size whose line height fits the cell.
        int px = cellHeight;
        for (; px > 1; --px) {
            f.font.setPixelSize(px);
            if (QFontMetricsF(f.font, m_p.device()).height() <= cellHeight + 0.01)
                break;
        }
        f.font.setPixelSize(px);
        const QFontMetricsF fm(f.font, m_p.device());
        f.baseline = (cellHeight - fm.height()) / 2.0 + fm.ascent();
        return *m_fonts.insert(key, f);
    }

    QPainter& m_p;
    PrintRect m_page;
    QHash<int, Font> m_fonts;
};

}  // namespace

namespace TracePrinter {

int Render(QPrinter& printer, const IPrintSource& source)
{
    // Logical units are screen pixels: the page scaled from the screen's
    // resolution to the printer's.
    const double sx = printer.logicalDpiX() / ScreenDpi(false);
    const double sy = printer.logicalDpiY() / ScreenDpi(true);
    const QRect paint = printer.pageLayout().paintRectPixels(printer.resolution());
    const PrintRect page{0, 0, static_cast<int>(paint.width() / sx), static_cast<int>(paint.height() / sy)};

    QPainter painter;
    if (!painter.begin(&printer))
        return -1;

    uint32_t first = 1, last = 0xFFFFFFFFu;
    if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
        first = static_cast<uint32_t>(printer.fromPage());
        last = static_cast<uint32_t>(std::max(printer.toPage(), printer.fromPage()));
    }

    CTracePrintJob job(source);
    job.BeginPrinting();
    int sent = 0;
    for (uint32_t n = first; n <= last && job.PreparePage(n); ++n) {
        QPicture picture;
        {
            QPainter off(&picture);
            QtPrintCanvas canvas(off, page);
            job.PrintPage(canvas, n, page);
        }
        // The plan is made on the first page; a page past its end is dropped.
        if (n > job.PageCount())
            break;
        if (sent > 0 && !printer.newPage())
            break;
        painter.drawPicture(0, 0, picture);  // scaled from screen to printer pixels
        ++sent;
        if (n == 0xFFFFFFFFu)
            break;
    }
    job.EndPrinting();
    painter.end();
    return sent;
}

bool PrintToPdf(const IPrintSource& source, const QString& path, QString* error)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
        QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter));
    printer.setCreator(QStringLiteral("Varnolt"));
    printer.setDocName(QStringLiteral("Varnolt trace"));
    const int pages = Render(printer, source);
    if (pages < 0 || printer.printerState() == QPrinter::Error) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

void PrintWithDialog(QWidget* parent, const IPrintSource& source)
{
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, parent);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
    if (dialog.exec() != QDialog::Accepted)
        return;
    Render(printer, source);
}

void Preview(QWidget* parent, const IPrintSource& source)
{
    QPrinter printer(QPrinter::HighResolution);
    QPrintPreviewDialog dialog(&printer, parent);
    QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog,
        [&source](QPrinter* p) { Render(*p, source); });
    dialog.exec();
}

void OnFilePrint(QWidget* parent, const CVarnoltDoc& doc)
{
    if (!doc.CanPrint)
        return;
    const CDocPrintSource source(doc);
    PrintWithDialog(parent, source);
}

void OnFilePrintPreview(QWidget* parent, const CVarnoltDoc& doc)
{
    if (!doc.CanPrint)
        return;
    const CDocPrintSource source(doc);
    Preview(parent, source);
}

void PrintText(QWidget* parent, const QString& text)
{
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, parent);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QTextDocument document;
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    document.setDefaultFont(font);
    document.setPlainText(text);
    document.print(&printer);
}

}  // namespace TracePrinter
