// A small smart card reader function driver for tests: it sits on a PDO of
// the kernel layer and answers a handful of requests in ways a test can
// steer (echo transmit, attributes, pending presence waits, failures,
// completion from another thread).
#pragma once

#include "qw_kernel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testreader {

constexpr ULONG kGetAttribute = 0x00310008;
constexpr ULONG kSetAttribute = 0x0031000C;
constexpr ULONG kTransmit = 0x00310014;
constexpr ULONG kIsPresent = 0x0031002C;
constexpr ULONG kIsAbsent = 0x00310030;
constexpr ULONG kFailing = 0x00310040;        // always fails with kFailStatus, 3 bytes
constexpr ULONG kNoInput = 0x00310044;        // no input needed, answers 2 bytes
constexpr ULONG kAsyncTransmit = 0x00310048;  // as transmit, completed from another thread
constexpr ULONG kUnwritten = 0x0031004C;      // succeeds with the whole output length, writing nothing
// Vendor codes with other transfer types (send them with QwDeviceIoControlByMethod):
constexpr ULONG kDirectOut = 0x00312082;  // METHOD_OUT_DIRECT: fills the whole MDL buffer
constexpr ULONG kNeither = 0x00312087;    // METHOD_NEITHER: the input reversed into UserBuffer
constexpr ULONG kDirectIn = 0x00312089;   // METHOD_IN_DIRECT: consumes the MDL buffer (overwrites it with 0xDD)
constexpr NTSTATUS kFailStatus = (NTSTATUS)0xC0000185L;  // STATUS_IO_DEVICE_ERROR

// Loads the driver (once per test) and unloads it.
PDRIVER_OBJECT Load();
void Unload(PDRIVER_OBJECT driver);

struct Counters {
    long creates, cleanups, closes, requests, shutdowns, pendingNow;
};

// Adds a reader whose first interface link is `link` (more links may
// follow); returns its PDO.
PDEVICE_OBJECT AddReader(PDRIVER_OBJECT driver, const std::string& instance, const std::vector<std::string>& links);

// The standard link of an instance id, in the given case of the class text.
std::string LinkFor(const std::string& instance, bool upperClass = true);

Counters CountersOf(PDEVICE_OBJECT pdo);
// Completes every pending presence wait of the reader with success.
void ReleasePending(PDEVICE_OBJECT pdo);
long PendingCount(PDEVICE_OBJECT pdo);

}  // namespace testreader
