#include "readers/SCDevice.h"

#include "engine/DriverCom.h"
#include "engine/Platform.h"

#include <algorithm>

namespace {

// Number of UTF-16 code units of a UTF-8 text.
size_t Utf16Units(const std::string& s)
{
    size_t units = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80)
            continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

// The text cut to at most maxUnits UTF-16 code units, at a character edge.
std::string LimitUnits(const std::string& s, size_t maxUnits)
{
    size_t units = 0;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t u = c >= 0xF0 ? 2 : 1;
        if (units + u > maxUnits)
            break;
        units += u;
        i = std::min(s.size(), i + len);
    }
    return s.substr(0, i);
}

std::optional<std::string> Cleaned(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return CleanSetupText(*text);
}

// The buffers the setup API and the registry are read with.
constexpr size_t kInstanceIdUnits = 259;  // 260 with the terminator
constexpr size_t kSetupLineUnits = 255;
constexpr size_t kServiceUnits = 259;  // 520 bytes with the terminator

}  // namespace

std::string CleanSetupText(const std::string& text)
{
    size_t semi = text.find(';');
    return semi == std::string::npos ? text : text.substr(semi + 1);
}

CSCDevice::CSCDevice()
{
    Refresh();
}

CSCDevice::~CSCDevice() = default;

void CSCDevice::Refresh()
{
    m_readers.clear();
    std::vector<EnumeratedDevice> devices;
    if (!GetPlatform().EnumerateReaders(devices))
        return;
    CDriverCom link;
    std::string version;
    if (link.GetDriverVersion(&version) != kDriverOk)
        return;
    for (size_t i = 0; i < devices.size(); ++i) {
        const EnumeratedDevice& d = devices[i];
        // An identifier that does not fit the buffer cannot be read.
        if (!d.InstanceId || Utf16Units(*d.InstanceId) > kInstanceIdUnits)
            continue;
        if (!d.HasDriver)
            continue;
        auto reader = std::make_unique<ReaderInfo>();
        reader->InstanceId = CleanSetupText(*d.InstanceId);
        reader->Id = static_cast<int32_t>(i);
        if (d.DriverDescription)
            reader->Product = CleanSetupText(LimitUnits(*d.DriverDescription, kSetupLineUnits));
        if (d.Manufacturer)
            reader->Manufacturer = CleanSetupText(LimitUnits(*d.Manufacturer, kSetupLineUnits));
        // A value too large for its buffer is not read.
        if (d.Service && Utf16Units(*d.Service) <= kServiceUnits)
            reader->Service = Cleaned(d.Service);
        if (link.DescribeReader(reader.get()) != kDriverOk)
            continue;
        m_readers.push_back(std::move(reader));
    }
}

unsigned CSCDevice::GetCount() const
{
    return static_cast<unsigned>(m_readers.size());
}

ReaderInfo* CSCDevice::GetAt(unsigned index) const
{
    return index < m_readers.size() ? m_readers[index].get() : nullptr;
}

bool CSCDevice::AnyMonitored() const
{
    return std::any_of(m_readers.begin(), m_readers.end(), [](const auto& r) { return r->Monitored != 0; });
}

bool CSCDevice::AnyRemoved() const
{
    return std::any_of(m_readers.begin(), m_readers.end(), [](const auto& r) { return r->Removed != 0; });
}

int CSCDevice::Remove(int32_t id)
{
    if (id == -1)
        return kReaderBadArgument;
    auto it = std::find_if(m_readers.begin(), m_readers.end(), [id](const auto& r) { return r->Id == id; });
    if (it == m_readers.end())
        return kReaderBadArgument;
    ReaderInfo& r = **it;
    if (r.Monitored) {
        r.Monitored = 0;
        r.Removed = 1;
    }
    if (r.Removed)
        return kReaderOk;
    m_readers.erase(it);
    return kReaderOk;
}

int CSCDevice::Add(const ReaderInfo* reader)
{
    if (!reader)
        return kReaderBadArgument;
    uint32_t maxId = 0;
    for (const auto& r : m_readers)
        maxId = std::max(maxId, static_cast<uint32_t>(r->Id));
    auto copy = std::make_unique<ReaderInfo>();
    copy->Name = reader->Name;
    copy->Product = reader->Product;
    copy->Manufacturer = reader->Manufacturer;
    copy->InstanceId = reader->InstanceId;
    copy->Service = reader->Service;
    copy->Monitored = reader->Monitored;
    copy->Removed = reader->Removed;
    copy->Id = static_cast<int32_t>(maxId + 1);
    m_readers.push_back(std::move(copy));
    return kReaderOk;
}

bool CSCDevice::Contains(const ReaderInfo* probe) const
{
    if (!probe || !probe->InstanceId)
        return false;
    const std::string& p = *probe->InstanceId;
    for (const auto& r : m_readers) {
        if (r->Removed || !r->InstanceId)
            continue;
        const std::string& id = *r->InstanceId;
        if (id.size() <= p.size() && p.compare(0, id.size(), id) == 0)
            return true;
    }
    return false;
}

std::unique_ptr<IReader> MakeSystemReaderList()
{
    return std::make_unique<CSCDevice>();
}
