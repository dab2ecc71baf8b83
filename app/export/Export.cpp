#include "export/Export.h"
#include "export/ExportInternal.h"
#include "export/OutputFile.h"

#include <cerrno>
#include <cstring>

namespace {

struct FormatRow {
    EExportFormat Format;
    const char* Name;
    const char* Extension;
};
constexpr FormatRow kFormats[] = {
    {EExportFormat::Pcapng, "pcapng", "pcapng"},
    {EExportFormat::Jsonl, "jsonl", "jsonl"},
    {EExportFormat::Csv, "csv", "csv"},
    {EExportFormat::Text, "text", "txt"},
};

constexpr uint64_t kProgressEvery = 4096;

// Whether a row links to an item (its store still open).
bool LinksToItem(const CItemRef& row)
{
    if (!row.InStore())
        return row.Bits() != 0;
    const CStoreItems* store = row.Store();
    return store != nullptr && row.Index() < store->Count();
}

}  // namespace

bool ParseExportFormat(std::string_view name, EExportFormat& format)
{
    for (const auto& f : kFormats) {
        if (name == f.Name) {
            format = f.Format;
            return true;
        }
    }
    return false;
}

const char* ExportFormatName(EExportFormat format)
{
    for (const auto& f : kFormats)
        if (f.Format == format)
            return f.Name;
    return "";
}

const char* ExportFormatExtension(EExportFormat format)
{
    for (const auto& f : kFormats)
        if (f.Format == format)
            return f.Extension;
    return "";
}

namespace exportfmt {

bool CSink::Flush()
{
    if (m_failed)
        return false;
    if (!Buf.empty()) {
        errno = 0;
        if (std::fwrite(Buf.data(), 1, Buf.size(), m_out) != Buf.size()) {
            m_failed = true;
            m_errno = errno ? errno : EIO;
        }
        Buf.clear();
    }
    return !m_failed;
}

}  // namespace exportfmt

CExportResult ExportToStream(const CExportJob& job, FILE* out, const ExportProgress& progress)
{
    using namespace exportfmt;
    CExportResult result;
    const size_t rows = job.RowCount();
    const uint64_t total = job.AllRows ? rows : job.Selected.size();
    if (!job.AllRows) {
        for (size_t i = 0; i < job.Selected.size(); ++i) {
            if (job.Selected[i] >= rows || !LinksToItem(job.Row(job.Selected[i])) ||
                (i > 0 && job.Selected[i] <= job.Selected[i - 1])) {
                result.Code = kExportBadJob;
                result.Message = "the rows to export are not rows of the trace";
                return result;
            }
        }
    }
    for (size_t row = 0; row < rows; ++row) {
        if (!LinksToItem(job.Row(row))) {
            result.Code = kExportBadJob;
            result.Message = "the trace holds an empty row";
            return result;
        }
    }

    CSink sink(out);
    std::unique_ptr<CWriter> writer;
    switch (job.Format) {
    case EExportFormat::Pcapng: writer = MakePcapngWriter(job, sink); break;
    case EExportFormat::Jsonl: writer = MakeJsonlWriter(job, sink); break;
    case EExportFormat::Csv: writer = MakeCsvWriter(job, sink); break;
    case EExportFormat::Text: writer = MakeTextWriter(job, sink); break;
    }
    if (!writer) {
        result.Code = kExportBadJob;
        result.Message = "unknown export format";
        return result;
    }

    // An item of an opened trace that was not made is read where it lies.
    CStoreItemView view;
    bool cancelled = false;
    if (progress && !progress(0, total))
        cancelled = true;
    if (!cancelled)
        writer->Begin();
    for (uint64_t done = 0; !cancelled && done < total && !sink.Failed(); ++done) {
        const size_t row = job.AllRows ? static_cast<size_t>(done) : job.Selected[done];
        writer->Item(*job.Row(row).Peek(view), row);
        sink.Maybe();
        if (progress && (done + 1) % kProgressEvery == 0 && !progress(done + 1, total))
            cancelled = true;
    }
    if (cancelled) {
        result.Code = kExportCancelled;
        result.Message = "the export was cancelled";
        return result;
    }
    writer->End();
    sink.Flush();
    int err = sink.Failed() ? sink.Errno() : 0;
    if (!sink.Failed() && std::fflush(out) != 0)
        err = errno ? errno : EIO;
    if (err) {
        result.Code = kExportCannotWrite;
        result.Message = std::string("cannot write: ") + std::strerror(err);
        result.SystemError = err;
        return result;
    }
    if (progress)
        progress(total, total);
    result.Items = writer->Written;
    result.Skipped = writer->Skipped;
    return result;
}

CExportResult ExportToFile(const CExportJob& job, const std::string& path, const ExportProgress& progress)
{
    COutputFile file;
    std::string why;
    if (!file.Open(path, why))
        return {kExportCannotWrite, path + ": " + why};
    CExportResult r = ExportToStream(job, file.Stream(), progress);
    if (!r.Ok()) {
        file.Discard();
        if (r.Code == kExportCannotWrite)
            r.Message = path + ": " + r.Message;
        return r;
    }
    if (!file.Commit(why)) {
        r.Code = kExportCannotWrite;
        r.Message = path + ": " + why;
    }
    return r;
}
