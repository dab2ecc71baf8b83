// How long the window's user-interface thread is held by the commands an
// analyst runs on a long trace (a user notices a stall above 100 ms):
//   find from the top to the last row, find with no match, a filter over
//   the cell texts, Go to Item, applying a filter that keeps few rows, and
//   closing the window with the trace.
// Each is run from the event loop beside a timer that beats every 2 ms: the
// longest gap between beats (the longest the window did not answer) is
// printed with its ratio to the 100 ms target.
// Closing is measured over several windows (each with its own long trace),
// as the median and the longest of the rounds.
// Usage: bench_window_stalls [ITEMS [ROUNDS]]   (default 1,000,000 and 5)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/BackgroundRelease.h"
#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "filter/Filter.h"
#include "shell/FilterBar.h"
#include "shell/FindBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "store/ReaderInfo.h"
#include "store/SCVirtualDevice.h"
#include "store/TraceItem.h"
#include "views/CmdListView.h"

namespace {

std::unique_ptr<CTraceItem> MakeItem(uint32_t i, bool last)
{
    // A card session's mix: READ RECORD answered with data and 9000, now
    // and then an answer 63C2; the last item is an INTERNAL AUTHENTICATE,
    // the only one (what the find looks for).
    auto it = std::make_unique<CTraceItem>();
    it->ItemId = i;
    it->CmdId = 0x00310014;
    it->ReaderId = 1;
    uint8_t in[13] = {
        2, 0, 0, 0, 8, 0, 0, 0, 0x00, static_cast<uint8_t>(last ? 0x88 : 0xB2), static_cast<uint8_t>(i), 0x0C, 0x00};
    uint8_t out[8 + 20] = {2, 0, 0, 0, 8, 0, 0, 0};
    for (int k = 0; k < 18; ++k)
        out[8 + k] = static_cast<uint8_t>('A' + (i + k) % 20);
    out[26] = i % 97 == 0 ? 0x63 : 0x90;
    out[27] = i % 97 == 0 ? 0xC2 : 0x00;
    it->SetDataIn(in, sizeof in);
    it->SetDataOut(out, sizeof out);
    it->TimeInsert = LocalTime{2026, 12, 5, 18, 10, 20, static_cast<uint16_t>(i % 60), static_cast<uint16_t>(i % 1000)};
    return it;
}

// The median and the longest of the rounds' times against 100 ms (the
// longest decides).
struct Rounds {
    std::vector<double> ms;
    double Median() const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void Report(const char* what, const Rounds& r)
{
    std::printf("%-46s median %7.1f ms   max %7.1f ms (%zu rounds)   ratio to 100 ms: %5.2f  %s\n", what, r.Median(),
                r.Max(), r.ms.size(), r.Max() / 100.0, r.Max() <= 100 ? "met" : "NOT met");
}

void ReportSplit(const Rounds& letGo, const Rounds& teardown)
{
    std::printf("  (the document letting the trace go median %.1f / max %.1f ms, the window's own teardown median "
                "%.1f / max %.1f ms)\n",
                letGo.Median(), letGo.Max(), teardown.Median(), teardown.Max());
}

// A window as the user has it, over doc.
std::unique_ptr<CMainFrame> MakeWindow(CVarnoltDoc& doc, const CMainFrame::Options& o)
{
    auto frame = std::make_unique<CMainFrame>(doc, o);
    frame->resize(1400, 900);
    frame->show();
    return frame;
}

// A recording of items items shown in the list of frame.
void Record(CVarnoltDoc& doc, CMainFrame& frame, uint32_t items)
{
    ReaderInfo r;
    r.Name = "VR0";
    r.Product = "Virtual Reader A";
    r.Id = 1;
    doc.GetFileReaders()->Append(std::make_unique<ReaderInfo>(r));
    doc.MakeFileReadersActive();
    for (uint32_t i = 0; i < items; ++i)
        doc.AppendItem(MakeItem(i, i + 1 == items));
    frame.CmdList()->FlushRows();
    QCoreApplication::processEvents();
}

// Closing: the window asks the document to close (a recording stops, the
// trace is let go), then takes itself down; the times of both parts and of
// the document going after them are added to the rounds. What the document
// handed to the release thread is released before the next round.
void Close(std::unique_ptr<CMainFrame>& frame, std::unique_ptr<CVarnoltDoc>& doc, Rounds& whole, Rounds& letGo,
           Rounds& teardown, Rounds* docGone)
{
    QElapsedTimer t;
    t.start();
    frame->close();
    const double closed = static_cast<double>(t.nsecsElapsed()) / 1e6;
    frame.reset();
    const double all = static_cast<double>(t.nsecsElapsed()) / 1e6;
    whole.ms.push_back(all);
    letGo.ms.push_back(closed);
    teardown.ms.push_back(all - closed);
    t.start();
    doc.reset();
    if (docGone != nullptr)
        docGone->ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    WaitForBackgroundReleases();
}

// Runs a command from the event loop while a timer beats every 2 ms, until
// the command says it is done (at once, or later for work that goes on
// beside the event loop). The longest gap between two turns of the loop is
// the longest the window did not answer; it is reported against 100 ms
// with the time the command took as a whole.
void Stalls(const char* what, const std::function<void(std::function<void()> done)>& command)
{
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last = 0, longest = 0, total = 0;
    bool finished = false;
    auto beat = [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    };
    QTimer heart;
    heart.setInterval(2);
    QObject::connect(&heart, &QTimer::timeout, &loop, beat);
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
        last = 0;
        command([&] {
            if (finished)
                return;
            finished = true;
            beat();
            total = clock.nsecsElapsed();
            QTimer::singleShot(0, &loop, [&] { loop.quit(); });
        });
    });
    heart.start();
    loop.exec();
    heart.stop();
    std::printf("%-46s %8.1f ms   longest stall %7.1f ms   ratio to 100 ms: %5.2f  %s\n", what,
                static_cast<double>(total) / 1e6, static_cast<double>(longest) / 1e6,
                static_cast<double>(longest) / 1e8, longest <= 100000000 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MergeFreedBlocksAtOnce();  // as the program does at its start
    QApplication app(argc, argv);
    const uint32_t items = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    CQtDispatcher dispatcher;
    auto doc = std::make_unique<CVarnoltDoc>(nullptr, &dispatcher);
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = QDir::tempPath() + QStringLiteral("/bench_window_stalls.ini");
    auto frame = MakeWindow(*doc, o);
    Record(*doc, *frame, items);
    CCmdListView* list = frame->CmdList();
    std::printf("%u items in the list\n", static_cast<unsigned>(list->RowCount()));

    // Find and filters as the user runs them, from the bars: a long list is
    // searched beside the event loop and the command is done when its
    // result is in the window.
    auto whenFound = [&](auto done) {
        auto c = std::make_shared<QMetaObject::Connection>();
        *c = QObject::connect(list, &CCmdListView::findFinished, list, [c, done](int, bool) {
            QObject::disconnect(*c);
            done();
        });
    };
    auto whenFiltered = [&](auto done) {
        auto c = std::make_shared<QMetaObject::Connection>();
        *c = QObject::connect(list, &CCmdListView::filterFinished, list, [c, done] {
            QObject::disconnect(*c);
            done();
        });
    };
    list->GoToRow(0);
    frame->FindBar()->Edit()->setText(QStringLiteral("INTERNAL AUTH"));
    Stalls("find from the top to the last row", [&](auto done) {
        whenFound(done);
        frame->FindBar()->FindNext();
    });
    if (list->currentIndex().row() != static_cast<int>(items) - 1)
        std::fprintf(stderr, "bench_window_stalls: find gave row %d\n", list->currentIndex().row());
    list->GoToRow(0);
    frame->FindBar()->Edit()->setText(QStringLiteral("NOWHERE TO BE FOUND"));
    Stalls("find with no match", [&](auto done) {
        whenFound(done);
        frame->FindBar()->FindNext();
    });
    if (frame->FindBar()->Result() != QStringLiteral("not found"))
        std::fprintf(stderr, "bench_window_stalls: find said \"%s\"\n", qPrintable(frame->FindBar()->Result()));
    Stalls("filter text ~ \"INTERNAL AUTH\" or failed", [&](auto done) {
        whenFiltered(done);
        frame->FilterBar()->Apply(QStringLiteral("text ~ \"INTERNAL AUTH\" or failed"));
    });
    std::printf("  (%d rows kept)\n", list->RowCount());
    // The same walks on the user-interface thread alone (the list's own
    // calls, as before they went beside the event loop).
    list->SetFilter(nullptr);
    list->GoToRow(0);
    Stalls("  the same find, on the window's thread", [&](auto done) {
        (void)list->FindRow(CFindPattern("INTERNAL AUTH"), true);
        done();
    });
    Stalls("  the same filter, on the window's thread", [&](auto done) {
        auto f = std::make_shared<CFilter>();
        f->Parse("text ~ \"INTERNAL AUTH\" or failed");
        list->SetFilter(f);
        done();
    });
    Stalls("filter sw == 63C2", [&](auto done) {
        whenFiltered(done);
        frame->FilterBar()->Apply(QStringLiteral("sw == 63C2"));
    });
    Stalls("filter off (every row again)", [&](auto done) {
        frame->FilterBar()->Close();
        done();
    });
    Stalls("go to the middle item", [&](auto done) {
        frame->GoToItem(items / 2);
        done();
    });

    // The same trace as a file, for closing a window that opened one.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stalls.qtr"));
    const bool saved = dir.isValid() && FileCommands::Save(*doc, path.toStdString()).Ok();
    if (!saved)
        std::fprintf(stderr, "bench_window_stalls: cannot save %s\n", qPrintable(path));

    // File > New after the recording: the window goes on while the old
    // trace is released beside it (done when the release is).
    Stalls("File > New after the recording", [&](auto done) {
        FileCommands::New(*doc);
        auto released = std::make_shared<std::atomic<bool>>(false);
        ReleaseInBackground([released] { released->store(true); });
        auto* poll = new QTimer;
        poll->setInterval(1);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, released, done] {
            if (!released->load())
                return;
            poll->stop();
            poll->deleteLater();
            done();
        });
        poll->start();
    });
    Record(*doc, *frame, items);

    // Closing after a recording, the first round with the window that ran
    // the commands above.
    Rounds whole, letGo, teardown, docGone;
    for (int k = 0; k < rounds; ++k) {
        if (k > 0) {
            doc = std::make_unique<CVarnoltDoc>(nullptr, &dispatcher);
            frame = MakeWindow(*doc, o);
            Record(*doc, *frame, items);
        }
        Close(frame, doc, whole, letGo, teardown, &docGone);
    }
    Report("closing the window", whole);
    ReportSplit(letGo, teardown);
    Report("  then the document freeing its trace", docGone);

    if (saved) {
        Rounds fileWhole, fileLetGo, fileTeardown;
        for (int k = 0; k < rounds; ++k) {
            auto opened = std::make_unique<CVarnoltDoc>(nullptr, &dispatcher);
            auto window = MakeWindow(*opened, o);
            if (!window->OpenPath(path) || window->CmdList()->RowCount() != static_cast<int>(items)) {
                std::fprintf(stderr, "bench_window_stalls: the open of %s failed\n", qPrintable(path));
                return 1;
            }
            QCoreApplication::processEvents();
            if (k == 0) {
                // Its items are read where they lie in the file.
                CCmdListView* rows = window->CmdList();
                rows->GoToRow(0);
                window->FindBar()->Edit()->setText(QStringLiteral("NOWHERE TO BE FOUND"));
                Stalls("opened from a file: find with no match", [&](auto done) {
                    auto c = std::make_shared<QMetaObject::Connection>();
                    *c = QObject::connect(rows, &CCmdListView::findFinished, rows, [c, done](int, bool) {
                        QObject::disconnect(*c);
                        done();
                    });
                    window->FindBar()->FindNext();
                });
                Stalls("opened from a file: filter text ~ ... or failed", [&](auto done) {
                    auto c = std::make_shared<QMetaObject::Connection>();
                    *c = QObject::connect(rows, &CCmdListView::filterFinished, rows, [c, done] {
                        QObject::disconnect(*c);
                        done();
                    });
                    window->FilterBar()->Apply(QStringLiteral("text ~ \"INTERNAL AUTH\" or failed"));
                });
            }
            Close(window, opened, fileWhole, fileLetGo, fileTeardown, nullptr);
        }
        Report("closing the window with the trace opened from a file", fileWhole);
        ReportSplit(fileLetGo, fileTeardown);
    }
    return 0;
}
