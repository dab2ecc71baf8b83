// The system reader list: the smart card readers present now that the
// capture driver answers for, in the device set's order.
#pragma once

#include "store/ReaderInfo.h"

#include <memory>
#include <string>
#include <vector>

class CSCDevice : public IReader {
public:
    // Enumerates at once.
    CSCDevice();
    ~CSCDevice() override;

    void Refresh() override;
    unsigned GetCount() const override;
    ReaderInfo* GetAt(unsigned index) const override;
    bool AnyMonitored() const override;
    bool AnyRemoved() const override;
    int Remove(int32_t id) override;
    int Add(const ReaderInfo* reader) override;
    int IsLive() const override { return 1; }
    // Whether a reader that is not removed has an InstanceId that begins
    // the probe's InstanceId.
    virtual bool Contains(const ReaderInfo* probe) const;

private:
    std::vector<std::unique_ptr<ReaderInfo>> m_readers;
};

// A fresh system reader list, as the document's constructor takes it.
std::unique_ptr<IReader> MakeSystemReaderList();

// Setup texts keep what follows the first semicolon, or all of it.
std::string CleanSetupText(const std::string& text);
