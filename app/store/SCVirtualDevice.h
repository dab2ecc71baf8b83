// The file reader list: a plain container of the readers restored from a
// trace file. It never enumerates anything and is never live.
#pragma once

#include "store/ReaderInfo.h"

#include <memory>
#include <vector>

class CSCVirtualDevice : public IReader {
public:
    CSCVirtualDevice() = default;
    ~CSCVirtualDevice() override = default;

    void Refresh() override {}
    unsigned GetCount() const override { return static_cast<unsigned>(m_readers.size()); }
    ReaderInfo* GetAt(unsigned index) const override
    {
        return index < m_readers.size() ? m_readers[index].get() : nullptr;
    }
    bool AnyMonitored() const override { return false; }
    bool AnyRemoved() const override { return false; }
    int Remove(int32_t) override { return kReaderNotOffered; }
    int Add(const ReaderInfo*) override { return kReaderNotOffered; }
    int IsLive() const override { return 0; }

    // Takes the record itself (no copy, no new Id) and puts it at the end.
    // An absent record is ignored.
    void Append(std::unique_ptr<ReaderInfo> reader)
    {
        if (reader)
            m_readers.push_back(std::move(reader));
    }
    // Frees all readers.
    void Clear() { m_readers.clear(); }

private:
    std::vector<std::unique_ptr<ReaderInfo>> m_readers;
};
