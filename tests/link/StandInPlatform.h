// A stand-in for the operating system under the program's platform seams:
// a scripted control device and a fixed device set, for the answers a real
// driver or setup API gives only in failure cases.
#pragma once

#include "engine/Platform.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

// Replaces the platform with one whose control device answers from a test's function. Each request
// or read is packed into a Request, logged, passed to the script, and the Answer is copied into
// the caller's buffer. The log belongs to the platform and is shared by the devices it opens, so a
// test can check what was sent across all of them.
struct Request {
    uint32_t code = 0;
    std::vector<uint8_t> in;
    uint32_t outLen = 0;
};

// What the scripted driver answers: success, the bytes it writes and the
// byte count it reports (normally bytes.size()).
struct Answer {
    bool ok = true;
    std::vector<uint8_t> bytes;
    // Set it to let the byte count disagree with the data, such as 8 reported for a 4-byte answer.
    int reported = -1;  // -1: bytes.size()
};

using Script = std::function<Answer(const Request&)>;

class CScriptedDevice final : public IControlDevice {
public:
    // The log is borrowed and must outlive the device; null turns logging off.
    CScriptedDevice(Script script, std::vector<Request>* log) : m_script(std::move(script)), m_log(log) {}

    bool DeviceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* returned) override
    {
        Request r;
        r.code = code;
        r.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
        r.outLen = outLen;
        if (m_log)
            m_log->push_back(r);
        return Give(m_script(r), out, outLen, returned);
    }

    bool Read(void* buf, uint32_t len, uint32_t* returned) override
    {
        Request r;
        // Reads have no control code, so the script and the log see them as code 0.
        r.code = 0;
        r.outLen = len;
        if (m_log)
            m_log->push_back(r);
        return Give(m_script(r), buf, len, returned);
    }

    void Abort() override {}

private:
    static bool Give(const Answer& a, void* out, uint32_t outLen, uint32_t* returned)
    {
        *returned = 0;
        if (!a.ok)
            return false;
        // Never writes past the caller's buffer, while a set reported value is passed on uncapped.
        size_t n = std::min<size_t>(a.bytes.size(), outLen);
        if (n)
            std::memcpy(out, a.bytes.data(), n);
        *returned = a.reported >= 0 ? static_cast<uint32_t>(a.reported) : static_cast<uint32_t>(n);
        return true;
    }

    Script m_script;
    std::vector<Request>* m_log;
};

class CStandInPlatform final : public IPlatform {
public:
    bool driverPresent = true;
    Script script;
    std::vector<Request> log;
    bool setAvailable = true;
    std::vector<EnumeratedDevice> devices;

    std::unique_ptr<IControlDevice> OpenControlDevice() override
    {
        if (!driverPresent)
            return nullptr;
        // The device gets its own copy of the script, so a script set later affects only devices
        // opened after that.
        return std::make_unique<CScriptedDevice>(script, &log);
    }
    bool EnumerateReaders(std::vector<EnumeratedDevice>& out) override
    {
        // The devices are handed out even when setAvailable makes the call fail.
        out = devices;
        return setAvailable;
    }
    std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn) override { return nullptr; }
    int RunInfInstaller(const std::string&) override { return 10; }
};

// Widens ASCII to little-endian UTF-16: "1.5." gives 8 bytes, or 10 with the terminator.
inline std::vector<uint8_t> Utf16Bytes(const char* ascii, bool terminator = true)
{
    std::vector<uint8_t> b;
    for (const char* p = ascii; *p; ++p) {
        b.push_back(static_cast<uint8_t>(*p));
        b.push_back(0);
    }
    if (terminator) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

// Little-endian, whatever the machine: 0x01020304 becomes 04 03 02 01.
inline std::vector<uint8_t> U32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
