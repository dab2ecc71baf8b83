#include "print/gui/TracePrinter.h"

#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/PrintUtility.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QScreen>
#include <QCheckBox>
#include <QPrintDialog>
#include <QVBoxLayout>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

QColor Rgb(uint32_t rgb)
{
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The screen's pixels per logical inch: one logical unit of the page.
double ScreenDpi(bool vertical)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const double dpi = vertical ? screen->logicalDotsPerInchY() : screen->logicalDotsPerInchX();
        if (dpi > 0)
            return dpi;
    }
    return 96.0;
}

// Fonts of the print: Arial (or its substitute) at the largest pixel size
// whose line fits the cell height.
class PrintFonts {
public:
    struct Font {
        QFont font;
        QFontMetricsF metrics{QFont()};
        double baseline = 0;  // from the top of the cell
    };

    const Font& Get(int cellHeight, bool italic)
    {
        const int key = cellHeight * 2 + (italic ? 1 : 0);
        auto it = m_fonts.find(key);
        if (it != m_fonts.end())
            return it->second;
        Font f;
        f.font = QFont(QStringLiteral("Arial"));
        // Plain glyphs, as a printer's text output draws them: no ligatures.
        f.font.setStyleHint(QFont::SansSerif, QFont::PreferNoShaping);
        f.font.setItalic(italic);
        int px = std::max(cellHeight, 1);
        for (; px > 1; --px) {
            f.font.setPixelSize(px);
            if (QFontMetricsF(f.font).height() <= cellHeight + 0.01)
                break;
        }
        f.font.setPixelSize(px);
        f.metrics = QFontMetricsF(f.font);
        f.baseline = (cellHeight - f.metrics.height()) / 2.0 + f.metrics.ascent();
        return m_fonts.emplace(key, f).first->second;
    }

private:
    std::map<int, Font> m_fonts;  // stable addresses
};

// One page drawn off screen: the drawing is recorded in logical units and
// played onto the printer in one scaled copy.
class RecordedPage : public IPrintCanvas {
public:
    explicit RecordedPage(PrintFonts& fonts, const PrintRect& page) : m_fonts(fonts), m_page(page) {}

    PrintTextSize MeasureText(const std::string& text, int cellHeight, bool italic) override
    {
        const PrintFonts::Font& f = m_fonts.Get(cellHeight, italic);
        return {static_cast<int>(std::ceil(f.metrics.horizontalAdvance(QString::fromStdString(text)))), cellHeight};
    }

    void DrawText(int x, int y, const std::string& text, int cellHeight, bool italic, uint32_t rgb) override
    {
        const PrintFonts::Font& f = m_fonts.Get(cellHeight, italic);
        m_ops.push_back({Op::Text, QPointF(x, y + f.baseline), {}, {}, QString::fromStdString(text), &f, rgb});
    }

    void DrawCellText(int x, int y, int w, int, const std::string& text, int cellHeight, bool centred) override
    {
        const PrintFonts::Font& f = m_fonts.Get(cellHeight, false);
        const QString s = QString::fromStdString(text);
        const double dx = centred ? (w - f.metrics.horizontalAdvance(s)) / 2.0 : 0.0;
        m_ops.push_back({Op::Text, QPointF(x + dx, y + f.baseline), {}, {}, s, &f, kRgbBlack});
    }

    void DrawLine(int x1, int y1, int x2, int y2) override
    {
        m_ops.push_back({Op::Line, QPointF(x1, y1 + 0.5), QPointF(x2, y2 + 0.5), {}, {}, nullptr, kRgbBlack});
    }

    void FillRect(const PrintRect& r, uint32_t rgb) override
    {
        m_ops.push_back(
            {Op::Fill, {}, {}, QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top), {}, nullptr, rgb});
    }

    void SetClipRows(int y0, int y1) override
    {
        m_ops.push_back(
            {Op::Clip, {}, {}, QRectF(m_page.left, y0, m_page.right - m_page.left, y1 - y0), {}, nullptr, 0});
    }
    void ResetClip() override { m_ops.push_back({Op::NoClip, {}, {}, {}, {}, nullptr, 0}); }

    // Draws the page at (0, 0), scaled by (sx, sy).
    void Play(QPainter& p, double sx, double sy) const
    {
        p.save();
        p.scale(sx, sy);
        const PrintFonts::Font* font = nullptr;
        int pen = -1;  // 0 line pen, else 1 + text colour
        for (const Op& op : m_ops) {
            switch (op.kind) {
            case Op::Text:
                if (font != op.font) {
                    p.setFont(op.font->font);
                    font = op.font;
                }
                if (pen != static_cast<int>(op.rgb) + 1) {
                    p.setPen(Rgb(op.rgb));
                    pen = static_cast<int>(op.rgb) + 1;
                }
                p.drawText(op.a, op.text);
                break;
            case Op::Line:
                if (pen != 0) {
                    p.setPen(QPen(Qt::black, 1, Qt::SolidLine, Qt::FlatCap));
                    pen = 0;
                }
                p.drawLine(op.a, op.b);
                break;
            case Op::Fill: p.fillRect(op.rect, Rgb(op.rgb)); break;
            case Op::Clip: p.setClipRect(op.rect); break;
            case Op::NoClip: p.setClipping(false); break;
            }
        }
        p.restore();
    }

private:
    struct Op {
        enum Kind { Text, Line, Fill, Clip, NoClip } kind;
        QPointF a, b;
        QRectF rect;
        QString text;
        const PrintFonts::Font* font;
        uint32_t rgb;
    };

    PrintFonts& m_fonts;
    PrintRect m_page;
    std::vector<Op> m_ops;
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

    PrintFonts fonts;
    CTracePrintJob job(source);
    job.BeginPrinting();
    int sent = 0;
    for (uint32_t n = first; n <= last && job.PreparePage(n); ++n) {
        RecordedPage recorded(fonts, page);
        job.PrintPage(recorded, n, page);
        // The plan is made on the first page; a page past its end is dropped.
        if (n > job.PageCount())
            break;
        if (sent > 0 && !printer.newPage())
            break;
        recorded.Play(painter, sx, sy);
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
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                                      QPageLayout::Millimeter));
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

void PrintWithDialog(QWidget* parent, const IPrintSource& source, QPrinter* printer, const IPrintSource* selection)
{
    QPrinter own(QPrinter::HighResolution);
    QPrinter& p = printer ? *printer : own;
    QPrintDialog dialog(&p, parent);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, selection != nullptr);
    // "Hide PINs and keys", on by default as in the export.
    auto* options = new QWidget;
    options->setWindowTitle(QStringLiteral("Secrets"));
    auto* layout = new QVBoxLayout(options);
    auto* hide = new QCheckBox(QStringLiteral("Hide PINs and keys"), options);
    hide->setObjectName(QStringLiteral("hideSecrets"));
    hide->setChecked(true);
    hide->setToolTip(QStringLiteral("Prints the data of VERIFY, CHANGE REFERENCE DATA, PUT KEY and the like as 2A "
                                    "bytes"));
    layout->addWidget(hide);
    layout->addStretch();
    dialog.setOptionTabs({options});
    if (dialog.exec() != QDialog::Accepted)
        return;
    const IPrintSource& chosen = selection != nullptr && p.printRange() == QPrinter::Selection ? *selection : source;
    if (hide->isChecked()) {
        const CHiddenSecretsPrintSource hidden(chosen);
        Render(p, hidden);
    } else {
        Render(p, chosen);
    }
}

void Preview(QWidget* parent, const IPrintSource& source, QPrinter* printer)
{
    // The preview shows what Print prints by default: PINs and keys hidden.
    QPrinter own(QPrinter::HighResolution);
    QPrintPreviewDialog dialog(printer ? printer : &own, parent);
    const CHiddenSecretsPrintSource hidden(source);
    QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog,
                     [&hidden](QPrinter* p) { Render(*p, hidden); });
    dialog.exec();
}

void OnFilePrint(QWidget* parent, const CVarnoltDoc& doc, QPrinter* printer)
{
    if (!doc.CanPrint)
        return;
    const CDocPrintSource source(doc);
    PrintWithDialog(parent, source, printer);
}

void OnFilePrintPreview(QWidget* parent, const CVarnoltDoc& doc, QPrinter* printer)
{
    if (!doc.CanPrint)
        return;
    const CDocPrintSource source(doc);
    Preview(parent, source, printer);
}

void PrintText(QWidget* parent, const QString& text, QPrinter* printer)
{
    QPrinter own(QPrinter::HighResolution);
    QPrinter& p = printer ? *printer : own;
    QPrintDialog dialog(&p, parent);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QTextDocument document;
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    document.setDefaultFont(font);
    document.setPlainText(text);
    document.print(&p);
}

}  // namespace TracePrinter
