// The trace printed through Qt into PDF files, read back with poppler.
#include "print/gui/TracePrinter.h"

#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"
#include "print/PrintUtility.h"
#include "store/ReaderInfo.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QPrintPreviewWidget>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Returns the tool's standard output, or a text starting with "<" that names the program and
// carries its error output. PdfPages takes that text as page content, so a tool that cannot start,
// runs over 60 seconds or exits with an error shows up in the failing text checks and not as a
// crash. waitForFinished has to come before exitCode, which means nothing while the process runs.
QString RunTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>").arg(program, QString::fromLocal8Bit(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Page texts of a PDF, one entry per page.
QStringList PdfPages(const QString& pdf)
{
    // "-layout" keeps texts that share a line on the page on one line of output, and "-" sends the
    // result to standard output, where RunTool picks it up.
    QStringList pages = RunTool(QStringLiteral(VARNOLT_PDFTOTEXT),
                                {QStringLiteral("-layout"), pdf, QStringLiteral("-")})
                            .split(QChar('\f'));
    // pdftotext ends a page with a form feed, so two pages "a\fb\f" split into "a", "b" and an
    // empty piece. Just that one piece is dropped; a blank page before it still counts and would
    // upset the page numbers the tests expect.
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

// Test data together with its owners: the vectors hold the objects, source holds plain pointers to
// the same ones. Moving a Trace out of Sample keeps those pointers good, since the objects stay
// where they are on the heap.
struct Trace {
    std::vector<std::unique_ptr<ReaderInfo>> readers;
    std::vector<std::unique_ptr<CTraceItem>> items;
    std::vector<std::unique_ptr<CMessageLine>> lines;
    CPrintSequences source;

    void Reader(int id, const char* product, bool removed)
    {
        auto r = std::make_unique<ReaderInfo>();
        r->Id = id;
        r->Product = product;
        r->Manufacturer = "Quenwick Labs";
        r->Service = "vreader";
        r->InstanceId = "ROOT\\SMARTCARDREADER\\000" + std::to_string(id);
        r->Removed = removed;
        // The plain pointer has to be taken before the move in the next line leaves r null. Item
        // and Line keep the same order.
        source.Readers.push_back(r.get());
        readers.push_back(std::move(r));
    }
    void Item(uint32_t cmd, std::vector<uint8_t> in, std::vector<uint8_t> out, uint32_t readerId)
    {
        auto it = std::make_unique<CTraceItem>();
        // Ids start at 100 so that they differ from the position in the trace: item 30 has ItemId
        // 130. PagesAndTexts relies on this to tell which of the two numbers is printed.
        it->ItemId = static_cast<uint32_t>(items.size()) + 100;
        it->CmdId = cmd;
        it->ReaderId = readerId;
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        it->TimeInsert.wHour = 10;
        it->TimeInsert.wMinute = 4;
        it->TimeInsert.wSecond = 5;
        // The milliseconds are the item's position, counted before it is added, so the first item
        // prints as 10:04:05.000.
        it->TimeInsert.wMilliseconds = static_cast<uint16_t>(items.size());
        source.Items.push_back(it.get());
        items.push_back(std::move(it));
    }
    void Line(const char* text)
    {
        auto l = std::make_unique<CMessageLine>();
        l->Text = text;
        l->Time.wHour = 11;
        source.Lines.push_back(l.get());
        lines.push_back(std::move(l));
    }
};

// Gives one item more than asked for: the loop adds positions 0 to items - 1, then the power item
// takes the next one. With 30 that last item is at position 30.
Trace Sample(int items)
{
    Trace t;
    t.Reader(0, "Virtual Reader A", false);
    t.Reader(1, "Virtual Reader B", true);
    for (int i = 0; i < items; ++i) {
        std::vector<uint8_t> in = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
        // The input grows by 17 bytes per step of i % 5, giving lengths 15, 32, 49, 66 and 83, so
        // that blocks of different heights meet the page ends.
        for (int k = 0; k < i % 5 * 17; ++k)
            in.push_back(static_cast<uint8_t>(k));
        t.Item(0x00310014, in, {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x6F, 0x01, 0x90, 0x00}, i % 2);
    }
    // Both buffers are empty and no reader has Id 7, which covers the branch without data and the
    // one without a matching reader. PagesAndTexts looks for this item's "[Empty]" on the last
    // page.
    t.Item(0x00310004, {}, {}, 7);
    t.Line("Quenwick version 1.07");
    t.Line("Start monitor");
    t.Line("Stop monitor");
    return t;
}

// Each test gets a folder of its own, removed with the fixture, so files of the same name cannot
// meet between tests.
class PrintPdf : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(PrintPdf, PagesAndTexts)
{
    const Trace t = Sample(30);
    const QString pdf = Path("trace.pdf");
    QString error;
    ASSERT_TRUE(TracePrinter::PrintToPdf(t.source, pdf, &error)) << error.toStdString();
    const QStringList pages = PdfPages(pdf);
    ASSERT_GE(pages.size(), 3);
    // The list counts from 0 and the printed page numbers from 1, hence i + 1 in the footer check.
    for (int i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(pages[i].contains("Varnolt 1.07")) << i;
        EXPECT_TRUE(pages[i].contains("https://varnolt.example.org/")) << i;
        EXPECT_TRUE(pages[i].contains(QStringLiteral("Page: %1").arg(i + 1))) << i;
    }
    // The reader block writes "(Id: 0)" with a space and an item's reader line "(Id:0)" without
    // one, so this check and the item's check below cannot be satisfied by the same text.
    EXPECT_TRUE(pages[0].contains("Reader name: Virtual Reader A (Id: 0)"));
    EXPECT_TRUE(pages[0].contains("Reader name: Virtual Reader B (Id: 1) - Removed"));
    EXPECT_TRUE(pages[0].contains("ROOT\\SMARTCARDREADER\\0001"));
    EXPECT_TRUE(pages[0].contains("Item: 00000000"));
    EXPECT_TRUE(pages[0].contains("Time: 10:04:05.000"));
    EXPECT_TRUE(pages[0].contains("Reader name: Virtual Reader A (Id:0)"));
    EXPECT_TRUE(pages[0].contains("Smartcard transmit."));
    EXPECT_TRUE(pages[0].contains("BYTES_TRANSMITTED"));
    EXPECT_TRUE(pages[0].contains("Data in buffer:")) << pages[0].toStdString();
    EXPECT_TRUE(pages[0].contains("0x00000000:"));
    const QString& last = pages.last();
    EXPECT_TRUE(last.contains("History"));
    EXPECT_TRUE(last.contains("Stop monitor"));
    EXPECT_TRUE(last.contains("Item: 00000030"));
    EXPECT_TRUE(last.contains("Smartcard power."));
    EXPECT_TRUE(last.contains("[Empty]"));
    // 130 is the ItemId of the last item and 30 its position. Finding 30 and not 130 shows that
    // positions are printed.
    EXPECT_FALSE(last.contains("Item: 00000130"));
}

TEST_F(PrintPdf, EmptyTraceIsOnePage)
{
    const CPrintSequences empty;
    const QString pdf = Path("empty.pdf");
    ASSERT_TRUE(TracePrinter::PrintToPdf(empty, pdf));
    const QStringList pages = PdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_TRUE(pages[0].contains("Page: 1"));
    EXPECT_TRUE(pages[0].contains("Varnolt 1.07"));
}

TEST_F(PrintPdf, PageRange)
{
    const Trace t = Sample(30);
    // Ranges beyond the plan give no empty pages.
    struct Case {
        int From, To;
        QStringList Expected;
    };
    const Case cases[] = {
        {2, 3, {"Page: 2", "Page: 3"}}, {3, 3, {"Page: 3"}}, {1, 999, {}},  // all pages
    };
    // The page count of the whole trace, taken from a PDF made without a range, is what the case 1
    // to 999 must reach. An empty Expected list marks that case.
    const int total = PdfPages([&] {
                          const QString p = Path("all.pdf");
                          TracePrinter::PrintToPdf(t.source, p);
                          return p;
                      }())
                          .size();
    for (const Case& c : cases) {
        const QString pdf = Path("range.pdf");
        // The cases share one file name; without the removal, a run that wrote nothing would be
        // judged by the PDF of the case before.
        QFile::remove(pdf);
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        // The comparison with total holds only as long as this layout gives as many pages as the
        // one PrintToPdf uses. PreviewPages sets the same layout for the same reason.
        printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                                          QPageLayout::Millimeter));
        printer.setPrintRange(QPrinter::PageRange);
        printer.setFromTo(c.From, c.To);
        const int sent = TracePrinter::Render(printer, t.source);
        const QStringList pages = PdfPages(pdf);
        if (c.Expected.isEmpty()) {
            EXPECT_EQ(sent, total);
            EXPECT_EQ(pages.size(), total);
            continue;
        }
        // Stops the test on a wrong page count, because the loop below indexes Expected by page.
        ASSERT_EQ(pages.size(), c.Expected.size());
        EXPECT_EQ(sent, c.Expected.size());
        for (int i = 0; i < pages.size(); ++i)
            EXPECT_TRUE(pages[i].contains(c.Expected[i])) << c.From << " " << i;
    }
}

// The first page rendered as an image: white paper, black text, the blue
// address at the top right.
TEST_F(PrintPdf, RenderedPage)
{
    const Trace t = Sample(6);
    const QString pdf = Path("look.pdf");
    ASSERT_TRUE(TracePrinter::PrintToPdf(t.source, pdf));
    // Renders page 1 alone at 96 dpi. With "-singlefile" the tool adds ".png" but no page number
    // to the given name, so "page1" becomes page1.png. The result text is not looked at; a failed
    // run is caught by the null image below.
    RunTool(QStringLiteral(VARNOLT_PDFTOPPM),
            {QStringLiteral("-r"), QStringLiteral("96"), QStringLiteral("-f"), QStringLiteral("1"),
             QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-png"), QStringLiteral("-singlefile"), pdf,
             Path("page1")});
    const QImage img(Path("page1.png"));
    ASSERT_FALSE(img.isNull());
    if (const char* keep = std::getenv("VARNOLT_KEEP_PAGE"))
        img.save(QString::fromLocal8Bit(keep));
    int dark = 0, blue = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Shades between the two thresholds, as smoothed glyph edges give them, count as
            // neither dark nor blue.
            if (c.red() < 100 && c.green() < 100 && c.blue() < 100)
                ++dark;
            else if (c.blue() > 200 && c.red() < 120 && c.green() < 120) {
                // Every blue pixel has to lie in the right half and within the top 80 rows, about
                // 21 mm at 96 dpi. One blue pixel elsewhere fails the test, so printing anything
                // else in this blue means changing these bounds.
                ++blue;
                EXPECT_GT(x, img.width() / 2);
                EXPECT_LT(y, 80);
            }
        }
    }
    EXPECT_GT(dark, 2000);
    EXPECT_GT(blue, 20);
}

// The preview asks for the same pages as the PDF output.
TEST_F(PrintPdf, PreviewPages)
{
    const Trace t = Sample(30);
    const QString pdf = Path("p.pdf");
    ASSERT_TRUE(TracePrinter::PrintToPdf(t.source, pdf));
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                                      QPageLayout::Millimeter));
    QPrintPreviewWidget preview(&printer);
    int requests = 0;
    // Stands in for the window that owns a preview: the widget hands over its own printer, and
    // Render fills that one and not the printer declared above.
    QObject::connect(&preview, &QPrintPreviewWidget::paintRequested, [&](QPrinter* p) {
        ++requests;
        TracePrinter::Render(*p, t.source);
    });
    preview.updatePreview();
    if (const char* keep = std::getenv("VARNOLT_KEEP_PREVIEW")) {
        preview.resize(700, 900);
        preview.show();
        preview.fitToWidth();
        // Lets the shown window handle its pending layout and paint events before it is grabbed.
        QApplication::processEvents();
        preview.grab().save(QString::fromLocal8Bit(keep));
    }
    EXPECT_GE(requests, 1);
    EXPECT_EQ(preview.pageCount(), PdfPages(pdf).size());
}

// qtr print: a trace file through the same printing, headless.
TEST_F(PrintPdf, QtrPrint)
{
    CVarnoltDoc doc;
    for (int i = 0; i < 3; ++i) {
        auto item = std::make_unique<CTraceItem>();
        const uint8_t in[] = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x10};
        item->CmdId = 0x00310014;
        item->SetDataIn(in, sizeof in);
        doc.AppendItem(std::move(item));
    }
    auto line = std::make_unique<CMessageLine>();
    line->Text = "Stop monitor";
    doc.AppendLine(std::move(line));
    const QString file = Path("t.qtr");
    ASSERT_TRUE(WriteTraceFile(doc, file.toStdString()).Ok());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    QFile cut(Path("cut.qtr"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    // Six bytes less cut into the end of the only message, written last, while the items before it
    // stay whole. The run must still give exit code 3 and no PDF.
    cut.write(bytes.left(bytes.size() - 6));  // breaks off in the message log
    cut.close();

    QFile empty(Path("empty.qtr"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile garbage(Path("garbage.qtr"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(15000, 'x'));
    garbage.close();

    struct Case {
        QString In;
        int Exit;
        bool Pdf;
        const char* Text;
        QString Out = {};  // default: out.pdf in the folder
    };
    // Only a whole trace is printed, as in the window; a failed run leaves
    // no PDF behind, and says what failed in its own words.
    const Case cases[] = {
        {file, 0, true, "Item: 00000002"},
        {Path("cut.qtr"), 3, false, nullptr},
        {Path("missing.qtr"), 2, false, nullptr},
        {Path("empty.qtr"), 2, false, nullptr},
        {Path("garbage.qtr"), 2, false, nullptr},
        {file, 1, false, nullptr, Path("no/such/folder/out.pdf")},
        {file, 1, false, nullptr, Path("t.qtr/out.pdf")},
    };
    // The last two cases fail on the output side with a good trace: one names a folder that does
    // not exist, the other uses the file t.qtr as if it were a folder. Both expect exit code 1,
    // while an input that is missing, empty or garbage expects 2.
    for (const Case& c : cases) {
        const QString pdf = c.Out.isEmpty() ? Path("out.pdf") : c.Out;
        // The first case leaves a good out.pdf behind. It must go before the next run, or the
        // check that a failed run gives no PDF would find the old one.
        QFile::remove(pdf);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");  // qtr chooses offscreen without a display
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VARNOLT_QTR), {QStringLiteral("print"), c.In, QStringLiteral("--pdf"), pdf});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), c.Exit) << c.In.toStdString() << err.toStdString();
        EXPECT_EQ(QFile::exists(pdf), c.Pdf) << c.In.toStdString();
        // Works in both directions: a successful run must be silent, and a failed one must say
        // something.
        EXPECT_EQ(c.Exit == 0, err.isEmpty()) << err.toStdString();
        // Qt's own painter warnings must not reach the user in place of the program's message.
        EXPECT_FALSE(err.contains("QPainter")) << err.toStdString();
        if (c.Exit == 1) {
            EXPECT_TRUE(err.contains(pdf + ": cannot write")) << err.toStdString();
        }
        if (c.Text) {
            EXPECT_TRUE(PdfPages(pdf).join("").contains(c.Text));
        }
    }
    // No temporary file is left beside OUT.
    EXPECT_EQ(QDir(Path(".")).entryList(QStringList{QStringLiteral(".out.pdf.tmp*")}, QDir::Files | QDir::Hidden),
              QStringList());
}

}  // namespace

// The runtime folder is set in the environment before QApplication starts, since the platform code
// may read it then, and it is declared first so that it outlives the application. QApplication is
// needed for the preview widget, and Qt takes its own options out of argv before GoogleTest reads
// the rest.
int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
