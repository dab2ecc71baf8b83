// Exports of a trace into the formats that other tools read: pcapng for
// Wireshark, JSON Lines, CSV and the decoded text. GUI-free; callable from
// any thread as long as the items it is given stay alive and unchanged.
// An opened trace's items are read where they lie: an export makes none.
#pragma once

#include "store/ReaderInfo.h"
#include "store/StoreItems.h"
#include "store/TraceItem.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class EExportFormat { Pcapng, Jsonl, Csv, Text };

// "pcapng", "jsonl", "csv", "text"; false for any other name.
bool ParseExportFormat(std::string_view name, EExportFormat& format);
const char* ExportFormatName(EExportFormat format);
// The usual file extension, without the dot: pcapng, jsonl, csv, txt.
const char* ExportFormatExtension(EExportFormat format);

// What to export. Rows and Selected describe the command list: Rows holds
// every item in list order (decoding pairs an item with its neighbours there,
// and the text format numbers rows by their position), Selected the
// positions in Rows to export, ascending; empty Selected with AllRows set
// means every row.
struct CExportJob {
    EExportFormat Format = EExportFormat::Jsonl;
    // Replaces the data field of commands that carry a PIN or key by bytes of
    // the same length (0x2A in pcapng, "**" per byte in the text formats).
    bool HideSecrets = false;
    // (The rows of an opened trace in its order take no memory per row.)
    CRowRefs Rows;
    std::vector<size_t> Selected;
    bool AllRows = true;

    size_t RowCount() const { return Rows.size(); }
    CItemRef Row(size_t i) const { return Rows[i]; }
    // The readers an item's ReaderId may name (matched with their Id, the
    // first match counting, as the document's GetReader does).
    std::vector<ReaderInfo> Readers;
};

// Called every few thousand items with the items done and the items to do;
// returning false cancels the export.
using ExportProgress = std::function<bool(uint64_t done, uint64_t total)>;

enum : int {
    kExportOk = 0,
    kExportCannotWrite = 1,  // the output could not be created or written
    kExportCancelled = 2,    // the progress callback asked to stop
    kExportBadJob = 3,       // a selected position is not in Rows
};

struct CExportResult {
    int Code = kExportOk;
    std::string Message;   // why it failed, for the user
    uint64_t Items = 0;    // items written (pcapng: packets)
    uint64_t Skipped = 0;  // pcapng: requests that are not card exchanges
    int SystemError = 0;   // the errno value of a write that failed
    bool Ok() const { return Code == kExportOk; }
};

// Writes the export to an open stdio stream (left open).
CExportResult ExportToStream(const CExportJob& job, FILE* out, const ExportProgress& progress = {});

// Writes the export to path: to a temporary file beside it that is renamed
// to path only when everything was written; on failure or cancel path is
// untouched and the temporary file removed.
CExportResult ExportToFile(const CExportJob& job, const std::string& path, const ExportProgress& progress = {});

// Fills the job's Readers from the trace's active reader list.
class ITraceView;
void FillExportReaders(const ITraceView& trace, CExportJob& job);

// Fills the job's Rows with every row of the list in list order (rows hidden
// by a filter included: the text format numbers rows by their place in the
// whole list, and decoding pairs an item with its neighbours there), and
// with selectedOnly, or filteredOnly while a filter is on, its Selected with
// the selected rows or the rows shown. The rows are taken as links: no item
// is made for them.
class IListRows;
void ChooseExportRows(const IListRows& list, bool selectedOnly, bool filteredOnly, CExportJob& job);
