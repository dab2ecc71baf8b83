#include "engine/DriverCom.h"

#include "engine/Platform.h"
#include "base/CodePage.h"
#include "store/ReaderInfo.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol.h"

namespace {

// The instance identifier as UTF-16LE with its terminator.
std::vector<uint8_t> InstanceName(const std::string& id)
{
    std::string wide = Utf8ToUtf16Le(id);
    std::vector<uint8_t> bytes(wide.begin(), wide.end());
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// An 8-bit string in buf, up to its first NUL but never past len bytes.
size_t BoundedLength(const char* buf, size_t len)
{
    const void* nul = std::memchr(buf, 0, len);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - buf) : len;
}

}  // namespace

CDriverCom::CDriverCom() : m_device(GetPlatform().OpenControlDevice()) {}

CDriverCom::CDriverCom(std::unique_ptr<IControlDevice> device) : m_device(std::move(device)) {}

CDriverCom::~CDriverCom() = default;

void CDriverCom::Abort()
{
    if (m_device)
        m_device->Abort();
}

int CDriverCom::SendResultWordRequest(uint32_t code, const uint8_t* in, uint32_t inLen)
{
    uint8_t word[QW_RESULT_WORD_BYTES] = {};
    uint32_t returned = 0;
    if (!m_device->DeviceControl(code, in, inLen, word, sizeof word, &returned))
        return kDriverFailed;
    // The result word itself is not examined: the driver's refusals count
    // as done.
    return returned == QW_RESULT_WORD_BYTES ? kDriverOk : kDriverFailed;
}

int CDriverCom::RegisterReader(ReaderInfo* reader)
{
    if (!reader)
        return kDriverNoReader;
    if (!m_device)
        return kDriverFailed;
    // The identifier with its terminator, then the 32-bit Id: 2L + 6 bytes.
    std::vector<uint8_t> block = InstanceName(reader->InstanceId.value_or(std::string()));
    const size_t at = block.size();
    block.resize(at + 4);
    qw_put_u32(block.data() + at, static_cast<uint32_t>(reader->Id));
    if (block.size() > UINT32_MAX)
        return kDriverFailed;
    int rc = SendResultWordRequest(IOCTL_MONITOR_REGISTER_READER, block.data(), static_cast<uint32_t>(block.size()));
    if (rc == kDriverOk)
        reader->Monitored = 1;
    return rc;
}

int CDriverCom::StartCapture()
{
    if (!m_device)
        return kDriverFailed;
    return SendResultWordRequest(IOCTL_MONITOR_START, nullptr, 0);
}

int CDriverCom::StartOwnedCapture()
{
    if (!m_device)
        return kDriverFailed;
    uint8_t word[QW_RESULT_WORD_BYTES] = {};
    uint32_t returned = 0;
    if (!m_device->DeviceControl(IOCTL_MONITOR_START_OWNED, nullptr, 0, word, sizeof word, &returned))
        return kDriverFailed;
    if (returned == QW_RESULT_WORD_BYTES)
        return kDriverOk;
    // A driver that does not know the request completes it with no output.
    return returned == 0 ? StartCapture() : kDriverFailed;
}

int CDriverCom::EnableTiming()
{
    if (!m_device)
        return kDriverFailed;
    return SendResultWordRequest(IOCTL_MONITOR_TIMING, nullptr, 0);
}

int CDriverCom::StopCapture()
{
    if (!m_device)
        return kDriverFailed;
    return SendResultWordRequest(IOCTL_MONITOR_STOP, nullptr, 0);
}

int CDriverCom::ReadRecord(std::unique_ptr<uint8_t[]>* record, uint32_t* length)
{
    if (!m_device)
        return kDriverFailed;
    if (!record || !length)
        return kDriverBadArgument;
    uint8_t buf[QW_READ_BUFFER_BYTES];
    uint32_t returned = 0;
    if (!m_device->Read(buf, sizeof buf, &returned) || returned == 0 || returned > sizeof buf)
        return kDriverReadFailed;
    record->reset(new uint8_t[returned]);
    std::memcpy(record->get(), buf, returned);
    *length = returned;
    return kDriverOk;
}

namespace {
// Batches smaller than this are followed by a pause before the next read:
// at the rates of card traffic a read would otherwise wake for every record.
constexpr size_t kPaceBelow = 32;
constexpr auto kPace = std::chrono::milliseconds(2);
}  // namespace

int CDriverCom::EnableBatchReads()
{
    if (!m_device)
        return kDriverFailed;
    int rc = SendResultWordRequest(IOCTL_MONITOR_BATCH_READS, nullptr, 0);
    if (rc == kDriverOk && !m_batch)
        m_batch.reset(new uint8_t[QW_BATCH_READ_BUFFER_BYTES]);
    m_batched = rc == kDriverOk;
    return rc;
}

int CDriverCom::ReadRecords(std::vector<CapturedRecord>* records)
{
    if (!m_device)
        return kDriverFailed;
    if (!records)
        return kDriverBadArgument;
    if (!m_batched) {
        CapturedRecord r;
        int rc = ReadRecord(&r.data, &r.length);
        if (rc == kDriverOk)
            records->push_back(std::move(r));
        return rc;
    }
    if (m_lastBatch > 0 && m_lastBatch < kPaceBelow)
        std::this_thread::sleep_for(kPace);
    uint32_t returned = 0;
    if (!m_device->Read(m_batch.get(), QW_BATCH_READ_BUFFER_BYTES, &returned) || returned == 0 ||
        returned > QW_BATCH_READ_BUFFER_BYTES)
        return kDriverReadFailed;
    const size_t before = records->size();
    size_t at = 0;
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    int more;
    while ((more = qw_next_batch_record(m_batch.get(), returned, &at, &rec, &len)) == 1) {
        if (len == 0)
            break;
        CapturedRecord r;
        r.data.reset(new uint8_t[len]);
        std::memcpy(r.data.get(), rec, len);
        r.length = len;
        records->push_back(std::move(r));
    }
    if (more != 0) {
        // A frame that runs past the read, or an empty one: not our driver's.
        records->resize(before);
        return kDriverReadFailed;
    }
    m_lastBatch = records->size() - before;
    return kDriverOk;
}

int CDriverCom::GetDriverVersion(std::string* text)
{
    if (!m_device || !text)
        return kDriverFailed;
    uint8_t buf[QW_VERSION_OUT_BYTES] = {};
    uint32_t returned = 0;
    if (!m_device->DeviceControl(IOCTL_MONITOR_VERSION, nullptr, 0, buf, sizeof buf, &returned))
        return kDriverFailed;
    if (returned > sizeof buf)
        returned = sizeof buf;
    // The text up to its terminator, never past the bytes the driver gave.
    size_t units = 0;
    while (2 * units + 1 < returned && (buf[2 * units] || buf[2 * units + 1]))
        ++units;
    *text = Utf16LeToUtf8(buf, units);
    return kDriverOk;
}

int CDriverCom::DescribeReader(ReaderInfo* reader)
{
    if (!m_device)
        return kDriverFailed;
    if (!reader || !reader->InstanceId)
        return kDriverBadArgument;
    std::vector<uint8_t> name = InstanceName(*reader->InstanceId);
    if (name.size() > UINT32_MAX)
        return kDriverBadArgument;
    const uint32_t nameLen = static_cast<uint32_t>(name.size());
    char buf[QW_DESCRIBE_OUT_BYTES];
    uint32_t returned = 0;

    std::memset(buf, 0, sizeof buf);
    if (!m_device->DeviceControl(IOCTL_MONITOR_VENDOR_NAME, name.data(), nameLen, buf, sizeof buf, &returned))
        return kDriverBadArgument;
    std::string text(buf, BoundedLength(buf, sizeof buf));

    std::memset(buf, 0, sizeof buf);
    if (!m_device->DeviceControl(IOCTL_MONITOR_IFD_TYPE, name.data(), nameLen, buf, sizeof buf, &returned))
        return kDriverBadArgument;
    text += ' ';
    text.append(buf, BoundedLength(buf, sizeof buf));

    // Zeroed as well, so that a unit of fewer than four bytes is not padded
    // with the tail of the IFD type.
    std::memset(buf, 0, sizeof buf);
    if (!m_device->DeviceControl(IOCTL_MONITOR_DEVICE_UNIT, name.data(), nameLen, buf, sizeof buf, &returned))
        return kDriverBadArgument;
    int32_t unit = static_cast<int32_t>(qw_get_u32(reinterpret_cast<const uint8_t*>(buf)));

    char formatted[QW_DESCRIBE_OUT_BYTES];
    int n = std::snprintf(formatted, sizeof formatted, "%s %d", text.c_str(), unit);
    if (n < 0)
        return kDriverBadArgument;
    size_t len = static_cast<size_t>(n) < sizeof formatted ? static_cast<size_t>(n) : sizeof formatted - 1;
    reader->Name = AnsiToUtf8(std::string_view(formatted, BoundedLength(formatted, len)));
    return kDriverOk;
}
