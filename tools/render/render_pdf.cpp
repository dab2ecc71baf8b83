// qtr-render pdf TRACE OUT.pdf [--as NAME]: the trace printed as File > Print would,
// into OUT: qtr hands over the temporary file of its careful output (renamed
// once this succeeds), or the FIFO, device or '-' it writes in place. The
// PDF is made in memory and checked whole before its bytes are written.
#include "Render.h"

#include "files/StoreFile.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"
#include "store/StoreTrace.h"

#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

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
// appears in any folder; Qt's own writes are not checked), read back whole.
bool RenderPdf(const IPrintSource& source, std::string& pdf)
{
#ifdef __linux__
    const int fd = ::memfd_create("qtr-render-pdf", MFD_CLOEXEC);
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

// The reason of an errno value in qtr's words.
std::string Reason(int err)
{
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Writes bytes to out ("-": standard output), which is opened without
// being created ("out" is qtr's temporary file, a FIFO or a device), to its
// last byte: 0, or the errno value of the failure.
int WriteWhole(const std::string& out, const std::string& bytes)
{
    const int fd = out == "-" ? 1 : ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    for (size_t done = 0; done < bytes.size() && err == 0;) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            err = put < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(put);
    }
    if (fd != 1 && ::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    return err;
}

int RunPdf(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::string name;  // the name of OUT in messages
    bool hide = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--show-secrets")
            hide = false;
        else if (args[i] == "--as" && i + 1 < args.size())
            name = args[++i];
        else if (!args[i].empty() && (args[i][0] != '-' || args[i] == "-"))  // '-': standard output
            files.push_back(args[i]);
        else
            return render::UsageError("pdf", "unexpected argument '" + args[i] + "'");
    }
    if (files.size() != 2)
        return render::UsageError("pdf", "needs TRACE and OUT.pdf");
    const std::string& in = files[0];
    const std::string& out = files[1];
    if (name.empty())
        name = out;
    // The trace is read where it lies: no document, no item copied.
    auto store = std::make_unique<CTraceStore>();
    const TraceFileResult r = OpenTraceStore(*store, in);
    if (!r.Ok()) {
        // As in the window, a trace that was not read whole is not printed.
        std::fprintf(stderr, "qtr-render pdf: %s: %s\n", in.c_str(),
                     r.Message.empty() ? "cannot be read" : r.Message.c_str());
        return r.Code == kTraceFileEndOfFile ? render::kExitPartial : render::kExitUsage;
    }
    render::StartQt();
    const CStoreTrace trace(std::move(store));
    const CDocPrintSource whole(trace);
    const CHiddenSecretsPrintSource hidden(whole);
    const IPrintSource& source = hide ? static_cast<const IPrintSource&>(hidden) : whole;
    std::string pdf;
    if (!RenderPdf(source, pdf) || !PdfIsWhole(pdf)) {
        std::fprintf(stderr, "qtr: %s: cannot write: the PDF could not be made\n", name.c_str());
        return render::kExitFailed;
    }
    if (const int err = WriteWhole(out, pdf)) {
        std::fprintf(stderr, "qtr: %s: cannot write: %s\n", name.c_str(), Reason(err).c_str());
        return render::kExitFailed;
    }
    return render::kExitOk;
}

const render::Register kPdf("pdf", "pdf TRACE OUT.pdf [--as NAME] [--show-secrets]",
                            "prints the trace into a PDF file (A4) as File > Print does; messages call OUT NAME",
                            RunPdf);

}  // namespace
