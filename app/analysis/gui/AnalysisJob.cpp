/*
 * Feeds rows to an analysis builder on one worker thread and brings the finished analysis back to
 * the job's own thread through queued calls. While the thread is joinable, the builder and m_rows
 * belong to the worker, so new rows wait in m_more until OnWorkerDone has joined it. Start and
 * Invalidate raise the generation, by which calls still queued from an earlier run are recognised
 * and dropped.
 */
#include "analysis/gui/AnalysisJob.h"

#include "decode/Decode.h"

#include <QMetaObject>
#include <QPointer>

CAnalysisJob::CAnalysisJob(QObject* parent) : QObject(parent) {}

CAnalysisJob::~CAnalysisJob()
{
    Stop();
}

AnalysisReaderName CAnalysisJob::Names() const
{
    // The function holds its own copy of the map, so it still answers after Start has replaced
    // m_names or the job is gone.
    auto names = std::make_shared<std::map<uint32_t, std::string>>(m_names);
    return [names](uint32_t id) {
        auto it = names->find(id);
        return it != names->end() ? it->second : std::string();
    };
}

void CAnalysisJob::Stop()
{
    if (!m_thread.joinable())
        return;
    m_cancel = true;
    m_thread.join();
    m_cancel = false;
}

void CAnalysisJob::Invalidate()
{
    // Stop comes first: the worker reads m_rows and feeds the builder through plain pointers.
    Stop();
    ++m_generation;
    m_rows.clear();
    m_more.clear();
    m_builder.reset();
    m_keepBuilder = false;
    m_taken = false;
    const bool had = m_result != nullptr;
    m_result.reset();
    if (had)
        emit resultChanged();
}

void CAnalysisJob::Start(CRowRefs rows, std::map<uint32_t, std::string> readerNames)
{
    Stop();
    ++m_generation;
    m_rows = std::move(rows);
    m_more.clear();
    m_names = std::move(readerNames);
    m_builder = std::make_unique<CAnalysisBuilder>();
    m_builder->Reserve(m_rows.size());
    m_taken = false;
    Run(0);
}

void CAnalysisJob::Append(const CRowRefs& rows)
{
    if (rows.empty())
        return;
    m_keepBuilder = true;
    if (m_builder == nullptr) {
        Start(rows, m_names);
        return;
    }
    if (Running()) {
        m_more.append(rows);
        return;
    }
    // With 100 rows taken and 5 added, all 105 are analysed again. m_keepBuilder is set by now, so
    // that run keeps its builder and later rows continue at 105.
    if (m_taken) {
        // The builder handed its analysis over: every row anew.
        CRowRefs all = m_rows;
        all.append(rows);
        Start(std::move(all), m_names);
        return;
    }
    const size_t from = m_rows.size();
    m_rows.append(rows);
    Run(from);
}

void CAnalysisJob::Run(size_t from)
{
    const quint64 generation = m_generation;
    QPointer<CAnalysisJob> self(this);
    CAnalysisBuilder* builder = m_builder.get();
    const CRowRefs* rows = &m_rows;
    m_thread = std::thread([this, self, builder, rows, from, generation] {
        const CDecodeRowRefs list(*rows);
        const size_t total = rows->size();
        for (size_t row = from; row < total; ++row) {
            if (m_cancel.load(std::memory_order_relaxed))
                return;
            builder->Feed(list, row);
            list.Release();
            // Counted from the first row of this run: with from = 0 the first report follows row
            // 32767 and says 32768 done.
            if ((row - from) % 32768 == 32767) {
                const qint64 done = static_cast<qint64>(row + 1), all = static_cast<qint64>(total);
                QMetaObject::invokeMethod(
                    self,
                    [self, done, all, generation] {
                        if (self && self->m_generation == generation)
                            emit self->progress(done, all);
                    },
                    Qt::QueuedConnection);
            }
        }
        const bool take = !m_keepBuilder.load();
        auto result = std::make_shared<const CTraceAnalysis>(take ? builder->Take() : builder->Result());
        QMetaObject::invokeMethod(
            self,
            [self, result, generation, take] {
                if (self)
                    self->OnWorkerDone(result, generation, take);
            },
            Qt::QueuedConnection);
    });
}

void CAnalysisJob::OnWorkerDone(std::shared_ptr<const CTraceAnalysis> result, quint64 generation, bool taken)
{
    // Returns without joining: m_thread may already be a newer run, and waiting for it would block
    // the window.
    if (generation != m_generation)
        return;  // a later Start or Invalidate came first
    if (m_thread.joinable())
        m_thread.join();
    m_result = std::move(result);
    m_taken = taken;
    emit resultChanged();
    if (!m_more.empty() && m_taken) {
        CRowRefs all = m_rows;
        all.append(m_more);
        Start(std::move(all), m_names);
    } else if (!m_more.empty()) {
        const size_t from = m_rows.size();
        m_rows.append(m_more);
        m_more.clear();
        Run(from);
    }
}
