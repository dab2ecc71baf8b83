#include "TraceLoad.h"

#include "engine/VarnoltDoc.h"

#include <cstdio>

namespace qtr {

int LoadTrace(CVarnoltDoc& doc, const std::string& path, TraceFileResult& result)
{
    result = doc.OpenFile(path);
    switch (result.Code) {
    case kTraceFileOk:
    case kTraceFileEndOfFile:
    case kTraceFileIoError:
    case kTraceFileNoMemory:
        return -1;
    case kTraceFileBadVersion:
        std::fprintf(stderr, "unsupported trace file version %d\n", static_cast<int>(result.Version));
        return kExitCannotRead;
    default:
        std::fprintf(stderr, "qtr: cannot open the file: %s\n",
                     result.Message.empty() ? path.c_str() : result.Message.c_str());
        return kExitCannotRead;
    }
}

}  // namespace qtr
