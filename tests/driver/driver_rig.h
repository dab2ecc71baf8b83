// A rig for the capture driver: the kernel layer with the test reader
// driver below and the capture driver as upper filter, seen the way the
// program (control device) and applications (reader handles) see it.
#pragma once

#include "protocol.h"
#include "test_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace rig {

struct Reply {
    NTSTATUS status;
    std::vector<uint8_t> data;
};

struct Record {
    uint32_t code, readerId, status;
    std::vector<uint8_t> in, out;
    size_t length;
};

inline std::vector<uint8_t> Utf16(const std::string& s, bool terminator = true)
{
    std::vector<uint8_t> b;
    for (unsigned char c : s) {
        b.push_back(c);
        b.push_back(0);
    }
    if (terminator) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

inline std::vector<uint8_t> RegistrationBlock(const std::string& instance, uint32_t id)
{
    std::vector<uint8_t> b = Utf16(instance);
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(id >> (8 * i)));
    return b;
}

inline Reply Ioctl(HANDLE h, ULONG code, const std::vector<uint8_t>& in, ULONG outLen)
{
    std::vector<uint8_t> out(outLen ? outLen : 1);
    ULONG_PTR n = 0;
    Reply r;
    r.status = QwDeviceIoControl(h, code, in.empty() ? nullptr : in.data(), (ULONG)in.size(),
                                 outLen ? out.data() : nullptr, outLen, &n);
    out.resize(outLen ? n : 0);
    r.data = out;
    return r;
}

inline uint32_t Word(const Reply& r)
{
    return r.data.size() >= 4 ? qw_get_u32(r.data.data()) : 0xDEADBEEFu;
}

class Rig : public ::testing::Test {
protected:
    struct Findings {
        std::mutex m;
        std::vector<std::string> messages, debug;
    };
    static void OnFinding(const char* msg, void* ctx)
    {
        auto* f = (Findings*)ctx;
        std::lock_guard<std::mutex> g(f->m);
        f->messages.push_back(msg);
    }
    static void OnDebug(ULONG comp, ULONG level, const char* text, void* ctx)
    {
        auto* f = (Findings*)ctx;
        std::lock_guard<std::mutex> g(f->m);
        if (comp == 77 && level == 2)
            f->debug.push_back(text);
    }

    // The driver's service parameters.
    static constexpr const char* kParameters =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenwick\\Parameters";

    // Most tests speak the protocol with or without readers, so the rig
    // has the control device made at load (the service parameter); by
    // default it comes with the first reader and goes with the last.
    virtual bool ControlDeviceAtLoad() const { return true; }

    void SetUp() override
    {
        QwSetVerifierHandler(OnFinding, &findings);
        QwSetDebugSink(OnDebug, &findings);
        lower = testreader::Load();
        ASSERT_NE(lower, nullptr);
        QwRegistrySetDword(kParameters, "ControlDeviceAtLoad", ControlDeviceAtLoad() ? 1 : 0);
        ASSERT_EQ(QwLoadDriver("Quenwick", DriverEntry, &quenwick), STATUS_SUCCESS);
        QwPnpAddUpperFilter(quenwick);
        if (ControlDeviceAtLoad()) {
            ASSERT_EQ(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &control), STATUS_SUCCESS);
        }
    }

    void TearDown() override
    {
        for (HANDLE h : apps)
            QwCloseHandle(h);
        if (control)
            QwCloseHandle(control);
        for (PDEVICE_OBJECT pdo : pdos)
            if (pdo)
                QwPnpRemoveDevice(pdo, FALSE);
        QwPnpRemoveUpperFilter(quenwick);
        EXPECT_EQ(QwUnloadDriver(quenwick), STATUS_SUCCESS);
        QwRegistryDeleteKey(kParameters);
        // Once per load: an unload of its own when the last reader went
        // (without the parameter), or by QwUnloadDriver.
        EXPECT_EQ(DebugCount("DriverUnload - Quenwick Call \n"), loads);
        testreader::Unload(lower);
        EXPECT_EQ(QwKernelCheck(), 0u);
        QwSetDebugSink(nullptr, nullptr);
        QwSetVerifierHandler(nullptr, nullptr);
        std::string all;
        for (auto& m : findings.messages)
            all += m + "\n";
        EXPECT_EQ(all, "");
    }

    // A reader listed by the standard link of its instance id.
    PDEVICE_OBJECT AddReader(const std::string& instance)
    {
        return AddReaderWithLinks(instance, {testreader::LinkFor(instance)});
    }
    PDEVICE_OBJECT AddReaderWithLinks(const std::string& instance, const std::vector<std::string>& links)
    {
        PDEVICE_OBJECT pdo = testreader::AddReader(lower, instance, links);
        EXPECT_NE(pdo, nullptr);
        pdos.push_back(pdo);
        return pdo;
    }
    void Removed(PDEVICE_OBJECT pdo)
    {
        for (auto& p : pdos)
            if (p == pdo)
                p = nullptr;
    }
    // An application's handle on a reader (through the filter).
    HANDLE Open(PDEVICE_OBJECT pdo)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
        apps.push_back(h);
        return h;
    }

    Reply Register(const std::string& instance, uint32_t id)
    {
        return Ioctl(control, IOCTL_MONITOR_REGISTER_READER, RegistrationBlock(instance, id), 4);
    }
    Reply Start() { return Ioctl(control, IOCTL_MONITOR_START, {}, 4); }
    Reply Stop() { return Ioctl(control, IOCTL_MONITOR_STOP, {}, 4); }

    Record Read(ULONG size = QW_READ_BUFFER_BYTES, NTSTATUS* status = nullptr)
    {
        std::vector<uint8_t> buf(size);
        ULONG_PTR n = 0;
        NTSTATUS st = QwReadFile(control, buf.data(), size, &n);
        if (status)
            *status = st;
        else
            EXPECT_EQ(st, STATUS_SUCCESS);
        Record r{};
        r.length = n;
        qw_record_view v{};
        if (st == STATUS_SUCCESS) {
            EXPECT_EQ(qw_parse_record(buf.data(), n, &v), QW_PARSE_OK);
            r.code = v.code;
            r.readerId = v.reader_id;
            r.status = v.status;
            r.in.assign(v.in, v.in + v.in_len);
            r.out.assign(v.out, v.out + v.out_len);
        }
        return r;
    }
    // Stops and reads everything up to the end marker (not included).
    std::vector<Record> StopAndDrain()
    {
        EXPECT_EQ(Stop().status, STATUS_SUCCESS);
        std::vector<Record> got;
        for (;;) {
            Record r = Read();
            if (r.code == MARKER_END_OF_CAPTURE)
                return got;
            got.push_back(r);
        }
    }
    // Reads what is queued now, without an end marker to end on: a read
    // that still waits a moment later finds the queue empty and is
    // cancelled.
    std::vector<Record> ReadQueued()
    {
        std::vector<Record> got;
        for (;;) {
            NTSTATUS st = STATUS_PENDING;
            auto read = std::async(std::launch::async, [&] { return Read(QW_READ_BUFFER_BYTES, &st); });
            // Cancelled until it returns: on a loaded machine the read may
            // reach the driver only after the first cancel.
            while (read.wait_for(std::chrono::milliseconds(30)) != std::future_status::ready)
                QwCancelIo(control);
            Record r = read.get();
            if (st != STATUS_SUCCESS) {
                EXPECT_EQ(st, STATUS_CANCELLED);
                return got;
            }
            got.push_back(r);
        }
    }
    size_t DebugCount(const std::string& line)
    {
        std::lock_guard<std::mutex> g(findings.m);
        size_t n = 0;
        for (auto& l : findings.debug)
            if (l == line)
                n++;
        return n;
    }

    Findings findings;
    PDRIVER_OBJECT lower = nullptr, quenwick = nullptr;
    size_t loads = 1;  // times the driver is loaded (readers added after an unload of its own)
    HANDLE control = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;
    std::vector<HANDLE> apps;
};

}  // namespace rig
