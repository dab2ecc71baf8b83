// Trace printing: planning 100,000 items (target: at most 1 s) and the time
// per page of a print preview and of PDF output.
#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/PrintUtility.h"
#include "print/gui/TracePrinter.h"

#include <QApplication>
#include <QDir>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes rng by reference, so successive calls continue one random sequence. With the fixed seed in
// main, each run of the program builds the same traces.
void Fill(CVarnoltDoc& doc, int items, std::mt19937& rng)
{
    for (int i = 0; i < items; ++i) {
        auto item = std::make_unique<CTraceItem>();
        item->CmdId = 0x00310014;
        // Gives requests of 12 to 301 bytes and answers of 10 to 73, so the items differ in the
        // space they take on paper.
        std::vector<uint8_t> in(8 + 4 + rng() % 290), out(8 + 2 + rng() % 64);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        for (auto& b : out)
            b = static_cast<uint8_t>(rng());
        item->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        item->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        doc.AppendItem(std::move(item));
    }
    for (int i = 0; i < 10; ++i) {
        auto line = std::make_unique<CMessageLine>();
        line->Text = "Start monitor";
        doc.AppendLine(std::move(line));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Must happen before QApplication is constructed, which is when Qt picks its platform plugin.
    // A platform or display already set in the environment is respected.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before the application, so the directory is removed only after the application is
    // gone.
    QTemporaryDir runtime;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr)
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    std::mt19937 rng(11);

    // Planning: an A4 page with 10 mm margins at 96 logical units per inch.
    {
        CVarnoltDoc doc;
        Fill(doc, 100000, rng);
        const CDocPrintSource source(doc);
        std::vector<PrintBlock> plan;
        const int rounds = 5;
        // The fastest of five rounds counts, which leaves out disturbed rounds and the first
        // growth of the plan's vector. The huge start value is replaced in the first round.
        double best = 1e9;
        uint32_t pages = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            // 10 mm at 96 units per inch is 37.8, rounded to 38. A4's 297 mm is about 1122 units,
            // and 1122 - 2 * 38 = 1046 remain between the margins.
            pages = MakePrintPlan(source, 38, 1046, plan);
            best = std::min(best, Seconds(t0));
        }
        // The budget is 1 s, so seconds times 100 is the percentage: 0.05 s would print as 5.0%
        // and 2,000,000 items/s.
        std::printf("plan of 100000 items: %.4f s (%u pages, %zu entries), %.0f items/s, %.1f%% of the 1 s budget\n",
                    best, pages, plan.size(), 100000 / best, best * 100.0);
    }

    // Preview and PDF pages of a smaller trace.
    CVarnoltDoc doc;
    Fill(doc, 600, rng);
    const CDocPrintSource source(doc);
    {
        QPrinter printer(QPrinter::HighResolution);
        QPrintPreviewWidget preview(&printer);
        // The lambda refers to source, which outlives the preview because it is declared outside
        // this block.
        QObject::connect(&preview, &QPrintPreviewWidget::paintRequested,
                         [&](QPrinter* p) { TracePrinter::Render(*p, source); });
        preview.resize(800, 1000);
        preview.show();
        // Lets the window's first showing finish outside the timed span, which then covers one
        // regeneration and the events it causes.
        app.processEvents();
        const auto t0 = std::chrono::steady_clock::now();
        preview.updatePreview();
        app.processEvents();
        const double s = Seconds(t0);
        const int pages = preview.pageCount();
        std::printf("preview of 600 items: %d pages in %.3f s = %.2f ms per page\n", pages, s,
                    pages ? s * 1000 / pages : 0.0);
    }
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath("bench.pdf");
        // Started before the printer exists, so its setup is part of the time per page.
        const auto t0 = std::chrono::steady_clock::now();
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        // Render returns the number of pages, which the division below checks for zero.
        const int pages = TracePrinter::Render(printer, source);
        const double s = Seconds(t0);
        std::printf("PDF of 600 items: %d pages in %.3f s = %.2f ms per page\n", pages, s,
                    pages ? s * 1000 / pages : 0.0);
    }
    return 0;
}
