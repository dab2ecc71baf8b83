// Views that record what the document shows them, for the monitor tests.
#pragma once

#include "engine/VarnoltDoc.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stores in plain vectors what a document sends to its views, so that a test can compare it
// afterwards. The log view copies each text under its mutex and hands out copies, which lets a
// test look while another thread adds lines. The list keeps rows without a lock, the tree answers
// with a preset position, and the command state counts Enable calls.
class CRecordingLog final : public IMessageLogView {
public:
    void AddLine(const CMessageLine* line) override
    {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(line->Text);
        all.push_back(line->Text);
    }
    void ClearLines() override
    {
        std::lock_guard<std::mutex> l(m);
        lines.clear();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    // Every line ever shown, clears or not.
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> l(m);
        return all;
    }
    // Guards lines and all. It is not recursive, so a caller that holds it must not call Lines()
    // or All().
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::string> all;
};

class CSelection final : public IReaderTreeView {
public:
    int selected = 0;
    int GetSelectedReader() const override { return selected; }
    void FillTree(IReader*) override {}
};

// A command list that notes the thread each row is inserted on.
class CRecordingList final : public ICmdListView {
public:
    void AddItem(CTraceItem* item) override
    {
        ids.push_back(item->ItemId);
        // Pushed and cleared together with ids, so threads[i] belongs to ids[i].
        threads.push_back(std::this_thread::get_id());
    }
    void ClearItems() override
    {
        ids.clear();
        threads.clear();
    }
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}
    std::vector<uint32_t> ids;
    std::vector<std::thread::id> threads;
};

struct CmdState final : ICmdUI {
    int calls = 0;
    bool on = false;
    void Enable(bool b) override
    {
        ++calls;
        on = b;
    }
};
