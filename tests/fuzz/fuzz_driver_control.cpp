// The capture driver in process, driven as a program of requests made of
// fuzz input: registrations, starts and stops, any control code with any
// input and output length, reads of any buffer size waiting on their own
// threads, requests of applications on captured readers, handles closed and
// readers removed. The kernel layer's verifier stops the run at its first
// finding, and at the end every read has returned, the driver unloads and
// nothing is left over.
#include "FuzzCheck.h"

#include "protocol.h"
#include "test_reader.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool More() const { return at < n; }
    uint8_t U8() { return at < n ? p[at++] : 0; }
    uint32_t U16() { return U8() | (U8() << 8); }
    uint32_t U32() { return U16() | (U16() << 16); }
    std::vector<uint8_t> Bytes(size_t len)
    {
        len = std::min(len, n - at);
        std::vector<uint8_t> b(p + at, p + at + len);
        at += len;
        return b;
    }
};

void OnFinding(const char* msg, void*)
{
    std::fprintf(stderr, "verifier: %s\n", msg);
    std::abort();
}

const char* const kInstances[] = {"ROOT\\SMARTCARDREADER\\0000", "ROOT\\SMARTCARDREADER\\0001"};

std::vector<uint8_t> Registration(const std::string& instance, uint32_t id)
{
    std::vector<uint8_t> b;
    for (unsigned char c : instance) {
        b.push_back(c);
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return b;
}

NTSTATUS Ioctl(HANDLE h, ULONG code, const std::vector<uint8_t>& in, ULONG outLen)
{
    std::vector<uint8_t> out(outLen ? outLen : 1);
    ULONG_PTR n = 0;
    const NTSTATUS st = QwDeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                          outLen ? out.data() : nullptr, outLen, &n);
    FUZZ_CHECK(n <= outLen, "a request returns no more bytes than its buffer holds");
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QwSetVerifierHandler(OnFinding, nullptr);
    PDRIVER_OBJECT lower = testreader::Load();
    FUZZ_CHECK(lower != nullptr, "the test reader driver loads");
    PDRIVER_OBJECT quenwick = nullptr;
    FUZZ_CHECK(QwLoadDriver("Quenwick", DriverEntry, &quenwick) == STATUS_SUCCESS, "the driver loads");
    QwPnpAddUpperFilter(quenwick);

    PDEVICE_OBJECT pdos[2] = {};
    HANDLE apps[2] = {};
    for (int i = 0; i < 2; ++i) {
        pdos[i] = testreader::AddReader(lower, kInstances[i], {testreader::LinkFor(kInstances[i])});
        FUZZ_CHECK(pdos[i] != nullptr, "a reader is added");
        FUZZ_CHECK(QwOpenDevice(pdos[i], GENERIC_READ, &apps[i]) == STATUS_SUCCESS, "a reader opens");
    }
    // The control device comes with the first reader.
    HANDLE control = nullptr;
    FUZZ_CHECK(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &control) == STATUS_SUCCESS, "the control device opens");

    std::vector<std::thread> readers;
    std::atomic<int> readsDone{0};
    Input in{data, size};
    int steps = 0;
    while (in.More() && steps++ < 64) {
        switch (in.U8() % 8) {
        case 0: {  // register
            const uint8_t which = in.U8();
            std::string instance = which < 100 ? kInstances[which % 2] : which < 160 ? "ROOT" : "";
            if (which >= 160) {
                for (const uint8_t c : in.Bytes(in.U8() % 40))
                    instance += static_cast<char>(c ? c : 'x');
            }
            std::vector<uint8_t> block = Registration(instance, in.U8());
            if (which % 7 == 3 && !block.empty())
                block.resize(in.U8() % block.size());  // cut short
            Ioctl(control, IOCTL_MONITOR_REGISTER_READER, block, in.U8() % 8);
            break;
        }
        case 1: Ioctl(control, IOCTL_MONITOR_START, {}, in.U8() % 8); break;
        case 2: Ioctl(control, IOCTL_MONITOR_STOP, {}, in.U8() % 8); break;
        case 3: {  // any control code, any lengths
            static const ULONG kCodes[] = {IOCTL_MONITOR_VENDOR_NAME, IOCTL_MONITOR_IFD_TYPE, IOCTL_MONITOR_DEVICE_UNIT,
                                           IOCTL_MONITOR_VERSION, IOCTL_MONITOR_TIMING};
            const uint8_t pick = in.U8();
            const ULONG code = pick < 200 ? kCodes[pick % 5] : in.U32();
            const std::vector<uint8_t> input = in.Bytes(in.U8());
            Ioctl(control, code, input, in.U16() % 2048);
            break;
        }
        case 4: {  // an application's request on a reader
            static const ULONG kCodes[] = {testreader::kTransmit,     testreader::kAsyncTransmit,
                                           testreader::kGetAttribute, testreader::kSetAttribute,
                                           testreader::kFailing,      testreader::kNoInput};
            const uint8_t r = in.U8();
            const std::vector<uint8_t> input = in.Bytes(in.U8());
            const ULONG out = in.U16() % 1024;
            if (apps[r % 2])
                Ioctl(apps[r % 2], kCodes[r % 6], input, out);
            break;
        }
        case 5: {  // a read that may wait
            const ULONG len = in.U16() % 1100;
            if (readers.size() < 4)
                readers.emplace_back([control, len, &readsDone] {
                    std::vector<uint8_t> buf(len ? len : 1);
                    ULONG_PTR n = 0;
                    QwReadFile(control, len ? buf.data() : nullptr, len, &n);
                    FUZZ_CHECK(n <= len, "a read returns no more bytes than its buffer holds");
                    if (n >= QW_RECORD_FIXED_BYTES) {
                        qw_record_view v{};
                        FUZZ_CHECK(qw_parse_record(buf.data(), n, &v) != QW_PARSE_SHORT, "a record read is whole");
                    }
                    readsDone.fetch_add(1);
                });
            break;
        }
        case 6: {  // an application closes its handle and opens again
            const int r = in.U8() % 2;
            if (apps[r]) {
                QwCloseHandle(apps[r]);
                apps[r] = nullptr;
                if (pdos[r])
                    FUZZ_CHECK(QwOpenDevice(pdos[r], GENERIC_READ, &apps[r]) == STATUS_SUCCESS, "a reader opens again");
            }
            break;
        }
        case 7: {  // the second reader goes away
            if (pdos[1]) {
                if (apps[1]) {
                    QwCloseHandle(apps[1]);
                    apps[1] = nullptr;
                }
                QwPnpRemoveDevice(pdos[1], in.U8() & 1);
                pdos[1] = nullptr;
            }
            break;
        }
        }
    }

    // Every waiting read ends when its handle is cancelled. A read thread
    // may not have reached the driver yet: cancel until all have returned.
    for (int i = 0; readsDone.load() < static_cast<int>(readers.size()); ++i) {
        FUZZ_CHECK(i < 5000, "every waiting read ends when it is cancelled");
        QwCancelIo(control);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : readers)
        t.join();
    FUZZ_CHECK(readsDone.load() == static_cast<int>(readers.size()), "every read returned");
    for (HANDLE h : apps)
        if (h)
            QwCloseHandle(h);
    QwCloseHandle(control);
    for (PDEVICE_OBJECT pdo : pdos)
        if (pdo)
            QwPnpRemoveDevice(pdo, FALSE);
    QwPnpRemoveUpperFilter(quenwick);
    FUZZ_CHECK(QwUnloadDriver(quenwick) == STATUS_SUCCESS, "the driver unloads");
    testreader::Unload(lower);
    FUZZ_CHECK(QwKernelCheck() == 0, "nothing is left over");
    QwSetVerifierHandler(nullptr, nullptr);
    return 0;
}
