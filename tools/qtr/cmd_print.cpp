// qtr print FILE --pdf OUT.pdf: the trace printed as File > Print would, into
// a PDF file.
#include "Command.h"
#include "SafeOutput.h"
#include "TraceLoad.h"

#include <cstdio>
#include <string>
#include <vector>

#ifdef HAVE_VARNOLT_PRINT_QT
#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"

#include <QGuiApplication>
#include <QtGlobal>
#include <QString>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdlib>
#include <memory>
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif
#endif

namespace {

#ifdef HAVE_VARNOLT_PRINT_QT
// Qt's own warnings (a painter that could not begin, a missing runtime
// folder) are not for the user of qtr: qtr says what failed in its words.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qtr print: %s\n", text.toLocal8Bit().constData());
        std::abort();
    }
}
// A PDF that was written to its end: it ends with %%EOF after a startxref
// offset that points at its cross-reference table.
bool PdfIsWhole(const std::string& pdf)
{
    size_t end = pdf.size();
    while (end > 0 && (pdf[end - 1] == '\n' || pdf[end - 1] == '\r' || pdf[end - 1] == ' '))
        --end;
    if (pdf.compare(0, 5, "%PDF-") != 0 || end < 5 || pdf.compare(end - 5, 5, "%%EOF") != 0)
        return false;
    const size_t at = pdf.rfind("startxref", end);
    if (at == std::string::npos)
        return false;
    size_t i = at + 9;
    while (i < end && (pdf[i] == '\n' || pdf[i] == '\r' || pdf[i] == ' '))
        ++i;
    unsigned long long offset = 0;
    bool digits = false;
    for (; i < end && pdf[i] >= '0' && pdf[i] <= '9'; ++i, digits = true)
        offset = offset * 10 + static_cast<unsigned>(pdf[i] - '0');
    return digits && offset < at && pdf.compare(static_cast<size_t>(offset), 4, "xref") == 0;
}

// The PDF of the trace, printed into an anonymous file in memory (nothing
// appears in any folder), read back whole.
bool RenderPdf(const IPrintSource& source, std::string& pdf)
{
#ifdef __linux__
    const int fd = ::memfd_create("qtr-print", MFD_CLOEXEC);
#else
    const int fd = -1;
#endif
    QString path;
    std::unique_ptr<QTemporaryFile> scratch;
    if (fd >= 0) {
        path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    } else {
        scratch = std::make_unique<QTemporaryFile>();
        if (!scratch->open())
            return false;
        path = scratch->fileName();
    }
    const bool printed = TracePrinter::PrintToPdf(source, path);
    bool read = false;
    if (printed) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            pdf.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
            read = file.error() == QFileDevice::NoError;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return printed && read;
}
#endif

int RunPrint(const std::vector<std::string>& args)
{
    std::string in, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--pdf") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return qtr::UsageError("print", "--pdf needs a file name");
            if (!out.empty())
                return qtr::UsageError("print", "one --pdf OUT only");
            out = args[++i];
        } else if (in.empty() && !args[i].empty() && args[i][0] != '-') {
            in = args[i];
        } else {
            return qtr::UsageError("print", "unexpected argument '" + args[i] + "'");
        }
    }
    if (in.empty() || out.empty())
        return qtr::UsageError("print", in.empty() ? "FILE is missing" : "--pdf OUT is missing");
#ifndef HAVE_VARNOLT_PRINT_QT
    std::fprintf(stderr, "qtr print: this qtr was built without printing (Qt 6 PrintSupport)\n");
    return qtr::kExitFailed;
#else
    CVarnoltDoc doc;
    TraceFileResult r;
    if (const int rc = qtr::LoadTrace(doc, in, r); rc >= 0)
        return rc;
    // As in the window, a trace that was not read whole is not printed.
    if (!r.Ok())
        return qtr::ReportPartialNotWritten(in, r, out);

    // OUT is looked at first; the PDF is made in memory, checked whole and
    // only then written by qtr's own checked writes.
    qtr::CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }

    qInstallMessageHandler(QuietQtMessages);
    // Headless: Qt needs a platform for its fonts; without a display use the
    // offscreen one.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr
        && std::getenv("WAYLAND_DISPLAY") == nullptr)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime directory; give it a temporary one when the
    // session has none.
    std::unique_ptr<QTemporaryDir> runtime;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        runtime = std::make_unique<QTemporaryDir>();
        if (runtime->isValid())
            qputenv("XDG_RUNTIME_DIR", runtime->path().toLocal8Bit());
    }
    static int argc = 1;
    static char name[] = "qtr";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> app;
    if (QGuiApplication::instance() == nullptr)
        app = std::make_unique<QGuiApplication>(argc, argv);

    const CDocPrintSource source(doc);
    std::string pdf;
    if (!RenderPdf(source, pdf) || !PdfIsWhole(pdf)) {
        std::fprintf(stderr, "qtr: %s: cannot write: the PDF could not be made\n", output.Name().c_str());
        return qtr::kExitFailed;
    }
    if (!output.Write(pdf.data(), pdf.size(), error) || !output.Commit(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return qtr::kExitFailed;
    }
    return qtr::kExitOk;
#endif
}

const qtr::Register kPrint("print", "print FILE --pdf OUT.pdf",
    "prints the trace (readers, items, message log) into a PDF file as File > Print does",
    qtr::Help{.options = "  FILE         a trace file; one that breaks off is not printed (exit 3), as\n"
                         "               in the window\n"
                         "  --pdf OUT    the PDF file to write (A4; '-' for standard output); it\n"
                         "               appears only when it was written whole\n",
              .examples = "qtr print trace.qtr --pdf trace.pdf\n"},
    RunPrint);

}  // namespace
