// The program's link to the capture driver: one open handle of its control
// device and one operation per request of the control protocol. Instances
// are short-lived; several may be open at once (the driver keeps nothing per
// handle).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IControlDevice;
struct ReaderInfo;

// Result codes of the driver link.
enum : int {
    kDriverOk = 0,
    kDriverNoReader = 3,     // RegisterReader without a reader
    kDriverFailed = 4,       // not open, request failed, or wrong byte count
    kDriverBadArgument = 5,  // ReadRecord without a place; DescribeReader failures
    kDriverReadFailed = 6,   // the read failed or returned no bytes
};

class CDriverCom {
public:
    // Opens the control device through the installed platform. A failed
    // open is not reported: every operation then answers 4.
    CDriverCom();
    // Takes a handle that is already open (nullptr: not open).
    explicit CDriverCom(std::unique_ptr<IControlDevice> device);
    virtual ~CDriverCom();
    CDriverCom(const CDriverCom&) = delete;
    CDriverCom& operator=(const CDriverCom&) = delete;

    // Registers reader->InstanceId with reader->Id; sets Monitored on success.
    virtual int RegisterReader(ReaderInfo* reader);
    virtual int StartCapture();
    // Starts capture as this handle's own: when the handle goes (the
    // instance is destroyed, or the process dies) the driver switches that
    // capture off and drops what it had queued. A driver without owned
    // starts gets a plain start. 0, or 4 as StartCapture.
    virtual int StartOwnedCapture();
    // Waits for the next capture record; on success *record is a new buffer
    // of exactly *length bytes that the caller owns.
    virtual int ReadRecord(std::unique_ptr<uint8_t[]>* record, uint32_t* length);

    // One record of a batch: a new buffer of `length` bytes that the caller owns.
    struct CapturedRecord {
        std::unique_ptr<uint8_t[]> data;
        uint32_t length = 0;
    };
    // Asks the driver to batch this handle's reads (several whole records
    // per read). 0 when it answered with its 4-byte result word; 4
    // otherwise (a driver without batched reads completes the request with
    // no output, and ReadRecords then reads one record at a time).
    virtual int EnableBatchReads();
    // Waits for the next records and appends them to *records, oldest
    // first: with batched reads as many as came in one read, else one.
    // Codes as ReadRecord (6 also for a batch that is not well formed).
    // After a small batch the next read waits a moment first, so that
    // records gather in the driver and one wake takes them all.
    virtual int ReadRecords(std::vector<CapturedRecord>* records);
    virtual int StopCapture();
    // On success *text is the driver's version text ("1.5.0.0").
    virtual int GetDriverVersion(std::string* text);
    // Sets reader->Name to "<vendor name> <IFD type> <unit>".
    virtual int DescribeReader(ReaderInfo* reader);
    // Asks the driver to stamp the records of the readers registered now
    // with their completion time and duration, until the next stop. 0 when
    // the driver answered with its 4-byte result word; 4 otherwise (a driver
    // without timing completes the request with no output).
    virtual int EnableTiming();

    bool IsOpen() const { return m_device != nullptr; }
    // Makes a ReadRecord in progress on another thread (and every later
    // request of this instance) fail. Safe from any thread.
    void Abort();

private:
    int SendResultWordRequest(uint32_t code, const uint8_t* in, uint32_t inLen);

    std::unique_ptr<IControlDevice> m_device;  // nullptr: the invalid handle
    bool m_batched = false;
    std::unique_ptr<uint8_t[]> m_batch;  // the batched read's buffer
    size_t m_lastBatch = 0;              // records the last batched read brought
};
