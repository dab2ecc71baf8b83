// Find and filters over a long list, beside the event loop: the rows (and
// copies of their readers) are taken at the start, threads go through them,
// the window keeps answering and shows how far they are; the result is taken
// on the user-interface thread once they are done, unless the search was
// cancelled or the rows it went through have changed meanwhile.
#include "views/CmdListSearch.h"

#include <QPointer>
#include <QTimer>

// ---- the model's side ---------------------------------------------------------

void CCmdListModel::SetFilterResult(std::shared_ptr<const CFilter> filter, std::vector<CItemRef> kept, size_t sifted)
{
    // The rows that came after those sifted are sifted here.
    FlushPending();
    beginResetModel();
    m_filter = std::move(filter);
    ++m_edits;
    m_shown = CRowRefs(std::move(kept));
    if (m_filter) {
        CReaderLookup readers(*this);
        for (size_t i = sifted; i < m_rows.size(); ++i)
            if (Keeps(i, readers))
                m_shown.push_back(m_rows[i]);
    } else {
        m_shown.clear();
        m_shown.shrink_to_fit();
    }
    endResetModel();
}

// ---- the view's side ------------------------------------------------------------

CCmdListView::~CCmdListView()
{
    m_search.reset();  // the threads stop before the rows go
}

bool CCmdListView::Searching() const
{
    return m_search != nullptr;
}

int CCmdListView::SearchProgress() const
{
    if (!m_search || m_search->rows.empty())
        return 0;
    return static_cast<int>(std::min<int64_t>(100, m_search->done.load(std::memory_order_relaxed) * 100 /
                                                       static_cast<int64_t>(m_search->rows.size())));
}

void CCmdListView::CancelSearch()
{
    if (!m_search)
        return;
    m_search.reset();
    m_searchTimer->stop();
    emit searchCancelled();
}

void CCmdListView::ConnectSearch()
{
    m_searchTimer = new QTimer(this);
    m_searchTimer->setInterval(kSearchProgressMs);
    connect(m_searchTimer, &QTimer::timeout, this, [this] {
        if (m_search)
            emit searchProgress(SearchProgress());
    });
    // Rows that go (and the items with them) stop a search first; so does
    // a row that comes between others (the rows found would be others).
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, &CCmdListView::CancelSearch, Qt::DirectConnection);
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, &CCmdListView::CancelSearch,
            Qt::DirectConnection);
    connect(
        m_model, &QAbstractItemModel::rowsAboutToBeInserted, this,
        [this](const QModelIndex&, int first, int) {
            if (m_search && m_search->kind == CSearch::Kind::Find && first < m_model->rowCount())
                CancelSearch();
        },
        Qt::DirectConnection);
}

void CCmdListView::StartSearch(std::unique_ptr<CSearch> search)
{
    search->generation = ++m_searchGeneration;
    search->edits = m_model->Edits();
    search->TakeReaders(*m_model, m_readerIds);
    CSearch* s = search.get();
    m_search = std::move(search);
    const uint64_t generation = s->generation;
    QPointer<CCmdListView> self(this);
    s->thread = std::thread([s, self, generation] {
        s->Run();
        if (s->cancel.load(std::memory_order_relaxed))
            return;
        // Taken on the user-interface thread (nothing when the view went
        // or another search took this one's place meanwhile).
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation] {
                if (self)
                    self->FinishSearch(generation);
            },
            Qt::QueuedConnection);
    });
    m_searchTimer->start();
    emit searchProgress(0);
}

void CCmdListView::FinishSearch(uint64_t generation)
{
    if (!m_search || m_search->generation != generation)
        return;
    m_searchTimer->stop();
    std::unique_ptr<CSearch> s = std::move(m_search);
    s->thread.join();
    FlushRows();  // rows that came meanwhile are fitted as they join
    if (s->unknownReader.load()) {
        // A row of a reader the search had not taken: done again here.
        if (s->kind == CSearch::Kind::Find) {
            bool wrapped = false;
            const int row = FindRow(*s->pattern, s->forward, &wrapped);
            emit findFinished(row, wrapped);
        } else {
            SetFilter(s->filter);
            emit filterFinished();
        }
        return;
    }
    if (s->kind == CSearch::Kind::Find) {
        const int64_t k = s->first.load();
        const int rows = static_cast<int>(s->rows.size());
        int row = -1;
        bool wrapped = false;
        if (k != INT64_MAX) {
            row = s->RowAt(k);
            wrapped = s->forward ? s->current + k >= rows : s->current - k < 0;
        }
        emit findFinished(row, wrapped);
        return;
    }
    if (m_model->Edits() != s->edits) {
        // Rows came between others meanwhile: sifted again, at once.
        SetFilter(s->filter);
    } else {
        std::shared_ptr<const CFilter> filter = s->filter;
        const size_t sifted = s->rows.size();
        std::vector<CItemRef> kept = std::move(s->kept);
        s.reset();
        ChangeFilter([&] { m_model->SetFilterResult(std::move(filter), std::move(kept), sifted); });
    }
    emit filterFinished();
}

void CCmdListView::StartFind(const CFindPattern& pattern, bool forward)
{
    CancelSearch();
    FlushRows();
    const int rows = m_model->rowCount();
    if (rows < kBackgroundRows || pattern.IsEmpty()) {
        bool wrapped = false;
        const int row = FindRow(pattern, forward, &wrapped);
        emit findFinished(row, wrapped);
        return;
    }
    auto s = std::make_unique<CSearch>();
    s->kind = CSearch::Kind::Find;
    s->rows = m_model->ShownRows();
    s->pattern.emplace(pattern);
    s->forward = forward;
    s->current = currentIndex().isValid() ? currentIndex().row() : (forward ? -1 : rows);
    StartSearch(std::move(s));
}

void CCmdListView::StartFilter(std::shared_ptr<const CFilter> filter)
{
    CancelSearch();
    FlushRows();
    if (filter != nullptr && filter->IsEmpty())
        filter.reset();
    // Short lists, no filter, and filters over the marks (which the user
    // changes on this thread) are applied at once.
    if (filter == nullptr || filter->UsesMarks() || m_model->TotalRows() < kBackgroundRows) {
        SetFilter(std::move(filter));
        emit filterFinished();
        return;
    }
    auto s = std::make_unique<CSearch>();
    s->kind = CSearch::Kind::Filter;
    s->rows = m_model->AllRows();
    s->filter = std::move(filter);
    StartSearch(std::move(s));
}
