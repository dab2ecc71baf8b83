#include "TraceLoad.h"

#include "filter/Filter.h"

#include "SafeOutput.h"

#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "store/TraceStore.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qtr {

namespace {

int Classify(const std::string& path, const TraceFileResult& result);

}  // namespace

int LoadTrace(CVarnoltDoc& doc, const std::string& path, TraceFileResult& result)
{
    result = FileCommands::Open(doc, path);
    return Classify(path, result);
}

int LoadStore(CTraceStore& store, const std::string& path, TraceFileResult& result, bool countsOnly)
{
    const StoreResult r = countsOnly ? store.OpenForCounts(path) : store.Open(path);
    result = TraceFileResult();
    result.Code = r.Code;
    result.Version = r.Version;
    result.SystemError = r.SystemError;
    result.Offset = r.Offset;
    result.Journal = r.Journal;
    if (r.Code == kStoreEndOfFile)
        result.Message = EndOfFileText();
    else if (r.Code == kStoreIoError || r.Code == kStoreNoMemory)
        result.Message = FileErrorText(r.SystemError ? r.SystemError : EIO, path);
    else if (r.Code == kStoreBadVersion && r.Journal)
        result.Message = "not a journal this program reads (a damaged header or a later format)";
    return Classify(path, result);
}

namespace {

int Classify(const std::string& path, const TraceFileResult& result)
{
    switch (result.Code) {
    case kTraceFileOk: return -1;
    case kTraceFileEndOfFile:
        // Not even the version word: no trace file at all.
        if (result.Offset < 4) {
            if (result.Offset == 0)
                std::fprintf(stderr, "qtr: %s: not a trace file (it is empty)\n", path.c_str());
            else
                std::fprintf(stderr, "qtr: %s: not a trace file (it holds only %llu byte%s)\n", path.c_str(),
                             static_cast<unsigned long long>(result.Offset), result.Offset == 1 ? "" : "s");
            return kExitCannotRead;
        }
        return -1;
    case kTraceFileIoError:
    case kTraceFileNoMemory: return -1;
    case kTraceFileBadVersion:
        if (result.Journal) {
            std::fprintf(stderr, "qtr: %s: %s\n", path.c_str(), result.Message.c_str());
            return kExitCannotRead;
        }
        std::fprintf(stderr, "qtr: %s: unsupported trace file version %u\n", path.c_str(),
                     static_cast<uint32_t>(result.Version));
        return kExitCannotRead;
    default:
        std::fprintf(stderr, "qtr: %s: cannot open: %s\n", path.c_str(),
                     SystemReason(result.SystemError ? result.SystemError : EIO).c_str());
        return kExitCannotRead;
    }
}

}  // namespace

int ReportPartial(const std::string& path, const TraceFileResult& result)
{
    std::fflush(stdout);
    if (result.Journal && result.Code == kTraceFileEndOfFile) {
        std::fprintf(stderr,
                     "qtr: %s: the journal's last record is cut at byte %llu (the records before it are read)\n",
                     path.c_str(), static_cast<unsigned long long>(result.Offset));
        return kExitPartial;
    }
    const auto offset = static_cast<unsigned long long>(result.Offset);
    if (result.Code == kTraceFileEndOfFile) {
        // The reader stops at the start of the field it could not complete;
        // the file itself ends at its size.
        std::error_code ec;
        const auto size = std::filesystem::file_size(PathFromUtf8(path), ec);
        if (!ec && size > offset)
            std::fprintf(stderr, "qtr: %s: breaks off at byte %llu, inside the field that begins at byte %llu\n",
                         path.c_str(), static_cast<unsigned long long>(size), offset);
        else
            std::fprintf(stderr, "qtr: %s: breaks off at byte %llu\n", path.c_str(), offset);
    } else {
        std::fprintf(stderr, "qtr: %s: reading stopped at byte %llu: %s\n", path.c_str(), offset,
                     SystemReason(result.SystemError ? result.SystemError : EIO).c_str());
    }
    return kExitPartial;
}

int ReportPartialNotWritten(const std::string& path, const TraceFileResult& result, const std::string& out)
{
    ReportPartial(path, result);
    std::fprintf(stderr, "qtr: %s was not written\n", out.c_str());
    return kExitPartial;
}

void ReportFilterError(const std::string& expression, const ::FilterError& e)
{
    std::string line = expression;
    for (char& c : line)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    std::fprintf(stderr, "qtr: bad filter expression, %s\n  %s\n  %*s^\n", e.Text().c_str(), line.c_str(),
                 static_cast<int>(e.Column - 1), "");
}

}  // namespace qtr
