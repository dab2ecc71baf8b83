// Monitor control: Start and Stop of a recording with their enable rules,
// the monitor thread, the summary, the driver check of a new document and
// the stop when the document closes.
#include "engine/DriverCom.h"
#include "engine/VarnoltDoc.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <system_error>

namespace {

__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

const char* Text(const std::optional<std::string>& s)
{
    return s ? s->c_str() : "";
}

// A recording is running exactly while a reader of the list is monitored.
bool Recording(const IReader* readers)
{
    return readers && readers->AnyMonitored();
}

}  // namespace

// ---- driver check -----------------------------------------------------------------

bool CVarnoltDoc::OnNewDocument()
{
    CDriverCom link;
    std::string version;
    m_driverFound = link.GetDriverVersion(&version) == kDriverOk;
    if (m_driverFound)
        AddMessage(Format("Varnolt driver found ! (Version: %s)", version.c_str()));
    else
        AddMessage("Varnolt driver not found !");
    return true;
}

void CVarnoltDoc::CheckDriverAgain()
{
    if (m_driverFound)
        return;
    CDriverCom link;
    std::string version;
    m_driverFound = link.GetDriverVersion(&version) == kDriverOk;
    if (m_driverFound)
        AddMessage(Format("Varnolt driver found ! (Version: %s)", version.c_str()));
}

// ---- enable rules -----------------------------------------------------------------

bool CVarnoltDoc::OnUpdateMonitorStart() const
{
    const IReader* readers = GetReaders();
    return readers && readers->GetCount() > 0 && !readers->AnyMonitored() && !readers->AnyRemoved() &&
           readers->IsLive();
}

bool CVarnoltDoc::OnUpdateMonitorStop() const
{
    const IReader* readers = GetReaders();
    return readers && readers->AnyMonitored() && readers->IsLive();
}

void CVarnoltDoc::OnUpdateMonitorStart(ICmdUI* cmdUI) const
{
    if (cmdUI)
        cmdUI->Enable(OnUpdateMonitorStart());
}

void CVarnoltDoc::OnUpdateMonitorStop(ICmdUI* cmdUI) const
{
    if (cmdUI)
        cmdUI->Enable(OnUpdateMonitorStop());
}

// ---- Start ------------------------------------------------------------------------

void CVarnoltDoc::OnMonitorStart()
{
    CommandLock().Wait();
    // A monitor thread that still runs (Start is not offered then) keeps
    // its trace: freeing items under it is never allowed.
    if (!MonitorIdle().IsSet()) {
        CommandLock().Set();
        return;
    }
    // A thread that ended on its own (its read failed) is done.
    if (m_monitorThread.joinable())
        m_monitorThread.join();

    ClearTrace();
    StartRecordingJournal();
    JournalReaders();
    IReaderTreeView* tree = GetReaderTree();
    IReader* readers = GetReaders();
    if (tree && readers) {
        const int position = tree->GetSelectedReader();
        if (position == -1) {
            AddMessage("No reader selected. Please select an reader.");
        } else if (ReaderInfo* reader = position >= 0 ? readers->GetAt(static_cast<unsigned>(position)) : nullptr) {
            CDriverCom link;
            int rc = link.RegisterReader(reader);
            if (rc != kDriverOk) {
                AddMessage(Format("Error selecting reader: %s. Error code %d", Text(reader->Product), rc));
            } else {
                AddMessage(Format("Reder: %s selected with success", Text(reader->Product)));
                // Timing is asked for while the reader is registered, before
                // capture starts, so that every record carries it. A driver
                // without it records all the same.
                if (link.EnableTiming() != kDriverOk)
                    AddMessage(kTimingNotAvailable);
                // The capture is started on the monitor thread's own handle,
                // so that it ends with that handle if this process dies.
                std::unique_ptr<CDriverCom> monitorLink = std::make_unique<CDriverCom>();
                rc = monitorLink->StartOwnedCapture();
                if (rc != kDriverOk) {
                    AddMessage(Format("Start monitor finish with error code %d", rc));
                } else {
                    AddMessage("Start monitor was done");
                    AddMessage("Waiting for data...");
                    // The thread counts as running from here on, so that a
                    // Stop that follows at once waits for it.
                    {
                        std::lock_guard<std::mutex> lock(m_monitorLinkLock);
                        m_abortMonitor = false;
                    }
                    MonitorIdle().Reset();
                    try {
                        m_monitorThread = std::thread(&CVarnoltDoc::MonitorThreadProc, this, monitorLink.get());
                        monitorLink.release();  // the thread's now
                    } catch (const std::system_error&) {
                        // No thread: nothing is reported, the recording
                        // counts as running and Stop ends it.
                        MonitorIdle().Set();
                    }
                    CanSave = 0;
                    CanPrint = 0;
                }
            }
        }
    }
    CommandLock().Set();
}

// ---- the monitor thread -------------------------------------------------------------

void CVarnoltDoc::MonitorThreadProc(CVarnoltDoc* doc, CDriverCom* own)
{
    {
        std::unique_ptr<CDriverCom> owned(own);
        CDriverCom& link = *owned;
        {
            std::lock_guard<std::mutex> lock(doc->m_monitorLinkLock);
            doc->m_monitorLink = &link;
            if (doc->m_abortMonitor)
                link.Abort();
        }
        // Several records per read where the driver can (one otherwise).
        link.EnableBatchReads();
        std::vector<CDriverCom::CapturedRecord> batch;
        for (bool more = true; more;) {
            batch.clear();
            if (link.ReadRecords(&batch) != kDriverOk)
                break;
            for (CDriverCom::CapturedRecord& r : batch)
                if (doc->AddRecord(std::move(r.data), r.length) != kRecordMore) {
                    more = false;
                    break;
                }
        }
        {
            std::lock_guard<std::mutex> lock(doc->m_monitorLinkLock);
            doc->m_monitorLink = nullptr;
        }
        doc->MonitorIdle().Set();
    }  // the link closes here
}

void CVarnoltDoc::AbortMonitorRead()
{
    std::lock_guard<std::mutex> lock(m_monitorLinkLock);
    m_abortMonitor = true;
    if (m_monitorLink)
        m_monitorLink->Abort();
}

// ---- Stop ---------------------------------------------------------------------------

void CVarnoltDoc::OnMonitorStop()
{
    CommandLock().Wait();
    CDriverCom link;
    const int rc = link.StopCapture();
    // Without the end marker the monitor thread would wait in its read for
    // ever: make that read fail. What the driver captured meanwhile stays
    // queued there.
    // Row insertions the monitor thread asks for go on running meanwhile.
    if (rc != kDriverOk) {
        // Repeated until the thread has ended, in case its read was only
        // being issued when the first abort came.
        AbortMonitorRead();
        while (!Dispatcher().WaitRunningTasksFor(MonitorIdle(), 50))
            AbortMonitorRead();
    } else {
        Dispatcher().WaitRunningTasks(MonitorIdle());
    }
    if (m_monitorThread.joinable())
        m_monitorThread.join();
    WriteStopSummary();
    if (rc != kDriverOk)
        AddMessage(Format("Error during stoping the monitor: %d", rc));
    CommandLock().Set();
}

void CVarnoltDoc::WriteStopSummary()
{
    if (IReader* readers = GetReaders()) {
        const unsigned n = readers->GetCount();
        for (unsigned i = 0; i < n; ++i)
            if (ReaderInfo* r = readers->GetAt(i))
                r->Monitored = 0;
    }
    JournalReaders();
    const size_t items = GetItemCount();
    if (items > 0) {
        CanSave = 1;
        CanPrint = 1;
    }
    AddMessage("Total items: " + std::to_string(items));
    AddMessage(Format("Total data size: %u bytes", TotalBytes.load()));
    AddMessage("Stop monitor");
    FinishRecordingJournal();
}

// ---- closing ------------------------------------------------------------------------

void CVarnoltDoc::OnCloseDocument()
{
    // A monitor thread may only outlive the monitored flags when a reader
    // went away; it is stopped all the same.
    if (Recording(GetReaders()) || !MonitorIdle().IsSet()) {
        m_journalGoes = true;
        OnMonitorStop();
        m_journalGoes = false;
    }
    ClearTrace();
}
