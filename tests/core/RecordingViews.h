// Plain views that record what the document asks of them.
#pragma once

#include "store/TraceItem.h"
#include "engine/Views.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

// Implements the document's view interfaces with plain vectors and integers that a test reads
// afterwards. Views given the same CallLog append to one list, which shows the order of calls
// across different views. The log is only borrowed, may be null, and must outlive the views that
// use it.
struct CallLog {
    std::vector<std::string> calls;
};

class RecCmdList : public ICmdListView {
public:
    explicit RecCmdList(CallLog* log = nullptr) : m_log(log) {}
    void AddItem(CTraceItem* item) override
    {
        // Noted before the null check, so a null item leaves a thread id but no row and no log
        // entry.
        threads.push_back(std::this_thread::get_id());
        if (!item)
            return;
        // Equal numbers keep their order of arrival, since the search ends after the last equal
        // row.
        auto pos = std::upper_bound(rows.begin(), rows.end(), item->ItemId,
                                    [](uint32_t id, const CTraceItem* r) { return id < r->ItemId; });
        if (item->ItemId == kUnnumberedItem)
            item->ItemId = static_cast<uint32_t>(pos - rows.begin());
        rows.insert(pos, item);
        if (m_log)
            m_log->calls.push_back("AddItem");
    }
    void ClearItems() override
    {
        rows.clear();
        if (m_log)
            m_log->calls.push_back("ClearItems");
    }
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}

    std::vector<CTraceItem*> rows;
    std::vector<std::thread::id> threads;

private:
    CallLog* m_log;
};

class RecLog : public IMessageLogView {
public:
    explicit RecLog(CallLog* log = nullptr) : m_log(log) {}
    // A null line is kept as a visible marker instead of being dropped.
    void AddLine(const CMessageLine* line) override { texts.push_back(line ? line->Text : "<null>"); }
    void ClearLines() override
    {
        texts.clear();
        if (m_log)
            m_log->calls.push_back("ClearLines");
    }
    std::vector<std::string> texts;

private:
    CallLog* m_log;
};

class RecDetail : public IDetailView {
public:
    RecDetail(int id, CallLog* log = nullptr) : m_id(id), m_log(log) {}
    int GetViewId() const override { return m_id; }
    void ShowCommand(const CTraceItem*) override {}
    void ShowBytes(const uint8_t*, uint32_t) override {}
    void ClearText() override
    {
        // The id is part of the entry, so view 2 logs ClearText2 and several detail views can be
        // told apart.
        if (m_log)
            m_log->calls.push_back("ClearText" + std::to_string(m_id));
    }

private:
    int m_id;
    CallLog* m_log;
};

class RecTabs : public ITabWindow {
public:
    int GetActiveTab() const override { return active; }
    void SelectTab(int index) override { active = index; }
    int active = 0;
};

class RecTree : public IReaderTreeView {
public:
    int GetSelectedReader() const override { return selected; }
    void FillTree(IReader* readers) override { filled.push_back(readers); }
    int selected = -1;
    std::vector<IReader*> filled;
};
