// An in-process stand-in for the capture driver behind the control-device
// seam: registration, capture on/off, a record queue with blocking reads,
// and switches that make single requests fail. Used where a failure cannot
// be provoked in the real driver host.
#pragma once

#include "engine/Platform.h"

#include "protocol.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Simulates a capture driver in memory. Registering a reader gives it an id, start marks the
// registered readers as captured, and from then on Complete() turns their requests into queued
// records that a device's blocking Read takes out one at a time. Stop undoes the registration and
// queues an end marker. The state lives in the driver and is guarded by its one mutex, so several
// devices can be opened on it in turn and a record left by one is read by the next. Only the
// aborted flag belongs to a single device.
class CStandInDriver : public std::enable_shared_from_this<CStandInDriver> {
public:
    // Switches.
    bool present = true;
    bool failRegister = false;
    bool failStart = false;
    // A failed stop returns before anything is changed: the readers stay registered and captured,
    // and no end marker is queued.
    bool failStop = false;
    // Looked at when Read is entered, so setting it does not end a read that is already waiting.
    bool failReads = false;
    // false: a driver of the protocol without the timing request (it
    // completes the code like any unknown one: success, no output).
    bool knowsTiming = true;
    // The duration stamped on each timed record (100 ns units); the
    // completion time counts up from 2026-01-01 by one second per record.
    uint64_t duration = 12345;
    uint64_t clock = 134115264000000000ull;

    // Readers the driver lists: instance name (ASCII) -> id (-1 unregistered).
    void AddReader(const std::string& name)
    {
        std::lock_guard<std::mutex> l(m);
        ids[name] = -1;
        captured[name] = false;
        timed[name] = false;
    }

    // A request of that reader completes; recorded when captured.
    void Complete(const std::string& name, uint32_t code, std::vector<uint8_t> in, std::vector<uint8_t> out,
                  uint32_t status = 0)
    {
        // Held across the captured check and the queueing, so a stop cannot slip its end marker in
        // between and leave this record behind it.
        std::lock_guard<std::mutex> l(m);
        if (!captured[name])
            return;
        Queue(code, static_cast<uint32_t>(ids[name]), in, out, status, timed[name]);
    }

    // A record of the driver's own (a marker), queued as it stands.
    void Inject(uint32_t code, uint32_t id)
    {
        std::lock_guard<std::mutex> l(m);
        Queue(code, id, {}, {}, 0);
    }

    size_t Queued()
    {
        std::lock_guard<std::mutex> l(m);
        return queue.size();
    }

    std::unique_ptr<IControlDevice> Open();

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int32_t> ids;
    std::map<std::string, bool> captured;
    std::map<std::string, bool> timed;
    std::deque<std::vector<uint8_t>> queue;
    // Reads now waiting for a record, guarded by m. Each change upwards is announced on cv, so a
    // test can wait until a reader is really blocked.
    int pendingReads = 0;

    // Caller holds m.
    void Queue(uint32_t code, uint32_t id, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
               uint32_t status, bool withTime = false)
    {
        // The size must be exact, because Read later reports rec.size() as the byte count. A timed
        // record needs QW_TIME_BLOCK_BYTES on top of the plain size.
        std::vector<uint8_t> rec(qw_record_size(static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size())) +
                                 (withTime ? QW_TIME_BLOCK_BYTES : 0));
        if (withTime) {
            // One second in 100 ns units, added before stamping: the first timed record carries
            // the initial clock plus 10000000. Untimed records leave the clock alone.
            clock += 10000000;
            qw_build_timed_record(rec.data(), rec.size(), code, id, in.data(), static_cast<uint32_t>(in.size()),
                                  out.data(), static_cast<uint32_t>(out.size()), status, clock, duration);
        } else {
            qw_build_record(rec.data(), rec.size(), code, id, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                            static_cast<uint32_t>(out.size()), status);
        }
        queue.push_back(std::move(rec));
        // Wakes all waiters, since the condition variable is shared by every device; those that
        // find the queue empty again go back to waiting.
        cv.notify_all();
    }
};

class CStandInDevice final : public IControlDevice {
public:
    explicit CStandInDevice(std::shared_ptr<CStandInDriver> d) : m_d(std::move(d)) {}

    bool DeviceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* returned) override
    {
        *returned = 0;
        std::lock_guard<std::mutex> l(m_d->m);
        if (m_aborted)
            return false;
        const auto* p = static_cast<const uint8_t*>(in);
        // Answers with a 4-byte result word. With less room than that the request fails and the
        // returned count stays 0.
        auto word = [&](uint32_t v) {
            if (outLen < 4)
                return false;
            qw_put_u32(static_cast<uint8_t*>(out), v);
            *returned = 4;
            return true;
        };
        switch (code) {
        case IOCTL_MONITOR_VERSION: {
            const char* v = QW_VERSION_TEXT_A;
            // Zeroed first, because the loop writes only the low byte of each UTF-16 unit; the
            // high bytes and the rest of the buffer stay 0.
            uint8_t buf[QW_VERSION_BYTES] = {};
            for (int i = 0; v[i]; ++i)
                buf[2 * i] = static_cast<uint8_t>(v[i]);
            uint32_t n = outLen < sizeof buf ? outLen : sizeof buf;
            std::memcpy(out, buf, n);
            *returned = n;
            return true;
        }
        case IOCTL_MONITOR_REGISTER_READER: {
            if (m_d->failRegister)
                return false;
            std::string name;
            size_t i = 0;
            // Takes the low byte of each unit up to the zero unit or the end of the input, leaving
            // i at the terminator.
            for (; i + 1 < inLen && (p[i] || p[i + 1]); i += 2)
                name += static_cast<char>(p[i]);
            // Two terminator bytes and a 4-byte id must follow the name. For "A" the block has 8
            // bytes and i is 2, so 2 + 6 just fits and the id is read at offset 4.
            if (i + 6 > inLen)
                return word(5);
            for (auto& [n, id] : m_d->ids) {
                // A prefix is enough: the first listed name, in map order, that begins with the
                // sent name gets the id.
                if (n.rfind(name, 0) == 0) {
                    id = static_cast<int32_t>(qw_get_u32(p + i + 2));
                    return word(0);
                }
            }
            return word(5);
        }
        case IOCTL_MONITOR_START:
            if (m_d->failStart)
                return false;
            for (auto& [n, id] : m_d->ids)
                if (id != -1)
                    m_d->captured[n] = true;
            // Result 5 comes only from an empty reader list. With readers listed but none
            // registered, start answers 0 and captures nothing.
            return word(m_d->ids.empty() ? 5 : 0);
        case IOCTL_MONITOR_STOP:
            if (m_d->failStop)
                return false;
            for (auto& [n, id] : m_d->ids) {
                id = -1;
                m_d->captured[n] = false;
                m_d->timed[n] = false;
            }
            // Queued under the same lock that cleared the captured flags, so no reader's record
            // can follow the marker until the next start.
            m_d->Queue(MARKER_END_OF_CAPTURE, QW_NO_READER_ID, {}, {}, 0);
            return word(0);
        case IOCTL_MONITOR_TIMING:
            // Success with a returned count of 0, which the caller must tell apart from a real
            // result word.
            if (!m_d->knowsTiming)
                return true;
            // Marks only the readers registered at this moment; one registered later gives untimed
            // records until the request is sent again.
            for (auto& [n, id] : m_d->ids)
                if (id != -1)
                    m_d->timed[n] = true;
            return word(0);
        default: return true;
        }
    }

    bool Read(void* buf, uint32_t len, uint32_t* returned) override
    {
        *returned = 0;
        std::unique_lock<std::mutex> l(m_d->m);
        if (m_d->failReads)
            return false;
        ++m_d->pendingReads;
        m_d->cv.notify_all();
        // The wait releases the driver's mutex, so records can be queued and Abort can get in
        // meanwhile.
        m_d->cv.wait(l, [&] { return m_aborted || !m_d->queue.empty(); });
        --m_d->pendingReads;
        // Abort goes before a waiting record, which stays in the queue for another device.
        if (m_aborted)
            return false;
        std::vector<uint8_t> rec = std::move(m_d->queue.front());
        m_d->queue.pop_front();
        // The record has already left the queue, so after this failure the next read gets the one
        // behind it.
        if (rec.size() > len)
            return false;
        std::memcpy(buf, rec.data(), rec.size());
        *returned = static_cast<uint32_t>(rec.size());
        return true;
    }

    void Abort() override
    {
        std::lock_guard<std::mutex> l(m_d->m);
        // Set under the driver's mutex so that a read about to wait cannot miss it. It is never
        // reset: every later request and read on this device fails.
        m_aborted = true;
        m_d->cv.notify_all();
    }

private:
    std::shared_ptr<CStandInDriver> m_d;
    bool m_aborted = false;
};

inline std::unique_ptr<IControlDevice> CStandInDriver::Open()
{
    if (!present)
        return nullptr;
    // shared_from_this() requires the driver to be owned by a shared_ptr; the device then keeps it
    // alive.
    return std::make_unique<CStandInDevice>(shared_from_this());
}

// The platform around it: the driver's readers are the device set.
class CStandInDriverPlatform final : public IPlatform {
public:
    explicit CStandInDriverPlatform(std::shared_ptr<CStandInDriver> d) : driver(std::move(d)) {}
    std::unique_ptr<IControlDevice> OpenControlDevice() override { return driver->Open(); }
    bool EnumerateReaders(std::vector<EnumeratedDevice>& out) override
    {
        out.clear();
        // The set is taken from names, not from the driver's ids. The two are filled separately,
        // so a reader meant to be registered also needs AddReader().
        for (const auto& name : names) {
            EnumeratedDevice d;
            d.InstanceId = name;
            d.HasDriver = true;
            d.DriverDescription = "Product " + name;
            d.Manufacturer = "Maker";
            d.Service = "svc";
            out.push_back(d);
        }
        return true;
    }
    std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn) override { return nullptr; }
    int RunInfInstaller(const std::string&) override { return 10; }

    std::shared_ptr<CStandInDriver> driver;
    std::vector<std::string> names;
};
