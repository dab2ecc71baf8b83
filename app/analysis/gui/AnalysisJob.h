// The analysis of the rows a window shows, computed on a worker thread with
// progress: from scratch (a file opened, the filter changed) or for the rows
// a recording adds at the end. The window owns the items; it calls
// Invalidate before any of the rows handed over go away, and the worker has
// stopped when that returns. The rows are links to their items: an opened
// trace's items are read where they lie (an analysis makes none).
#pragma once

#include "analysis/Analysis.h"
#include "analysis/AnalysisText.h"
#include "store/StoreItems.h"

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CAnalysisJob : public QObject {
    Q_OBJECT
public:
    explicit CAnalysisJob(QObject* parent = nullptr);
    ~CAnalysisJob() override;

    // Analyses these rows from scratch (a running analysis stops first).
    // readerNames: the names of the readers by id, for the texts.
    void Start(CRowRefs rows, std::map<uint32_t, std::string> readerNames);
    // More rows after the ones handed over (a recording): analysed on top of
    // what is done.
    void Append(const CRowRefs& rows);
    // Stops the worker and forgets the rows and the result (the rows are
    // about to go away).
    void Invalidate();

    bool Running() const { return m_thread.joinable(); }
    // Rows handed over so far (the next Append starts after them).
    size_t RowCount() const { return m_rows.size() + m_more.size(); }
    // The latest finished analysis (none before the first one).
    std::shared_ptr<const CTraceAnalysis> Result() const { return m_result; }
    // Reader names for the texts of the result.
    AnalysisReaderName Names() const;

signals:
    // Rows done out of total while it runs (on the window's thread).
    void progress(qint64 done, qint64 total);
    // A new result is there (or the result is gone after Invalidate).
    void resultChanged();

private:
    void Run(size_t from);  // starts the worker for rows from..end
    void Stop();
    void OnWorkerDone(std::shared_ptr<const CTraceAnalysis> result, quint64 generation, bool taken);

    CRowRefs m_rows;  // read by the worker while it runs
    CRowRefs m_more;  // rows appended while it ran
    std::unique_ptr<CAnalysisBuilder> m_builder;
    std::map<uint32_t, std::string> m_names;
    std::shared_ptr<const CTraceAnalysis> m_result;
    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    // Until rows are added on top (a recording), a finished run hands its
    // analysis over whole instead of keeping a copy in the builder (taken:
    // the builder is empty, and rows added later start it over).
    std::atomic<bool> m_keepBuilder{false};
    bool m_taken = false;
    quint64 m_generation = 0;  // results of an older run are dropped
};
