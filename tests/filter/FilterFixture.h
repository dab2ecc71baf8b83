// A small trace for the filter and find tests: two readers and twelve items
// of the kinds a card session brings (power, attributes, SELECT, VERIFY with
// its answers, READ BINARY not found, GET DATA with 61XX, GET RESPONSE, a
// request the reader refuses, a pending presence wait, a request of an
// unknown reader). Item numbers are the positions 0 to 11.
#pragma once

#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "store/ReaderInfo.h"
#include "store/SCVirtualDevice.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace filter_fixture {

inline std::vector<ReaderInfo> Readers()
{
    ReaderInfo a;
    a.Name = "VR0";
    a.Product = "Virtual Reader A";
    a.Manufacturer = "Quenwick";
    a.Id = 1;
    ReaderInfo b;
    b.Name = "VR1";
    b.Product = "Other Reader";
    b.Manufacturer = "Quenwick";
    b.Id = 2;
    return {a, b};
}

inline std::vector<uint8_t> Io(std::initializer_list<int> apdu)
{
    // The 8-byte I/O header of T=1 (protocol 2, header length 8), then the bytes.
    std::vector<uint8_t> v = {2, 0, 0, 0, 8, 0, 0, 0};
    for (int b : apdu)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

inline std::unique_ptr<CTraceItem> Item(uint32_t id, uint32_t cmd, uint32_t reader, const std::vector<uint8_t>& in,
                                        const std::vector<uint8_t>& out, uint32_t status)
{
    auto it = std::make_unique<CTraceItem>();
    it->ItemId = id;
    it->CmdId = cmd;
    it->ReaderId = reader;
    it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    it->Status = status;
    it->TimeInsert = LocalTime{2026, 12, 5, 18, 10, 20, static_cast<uint16_t>(id), 0};
    return it;
}

inline std::vector<std::unique_ptr<CTraceItem>> Items()
{
    constexpr uint32_t kPower = 0x00310004, kGetAttr = 0x00310008, kTransmit = 0x00310014, kEject = 0x00310018,
                       kPresent = 0x00310028;
    std::vector<std::unique_ptr<CTraceItem>> v;
    // 0 power (cold reset), the ATR as answer
    v.push_back(
        Item(0, kPower, 1, {1, 0, 0, 0}, {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06}, 0));
    // 1 get attribute VENDOR_NAME with 4 more bytes; an answer whose last two bytes look like 6F00
    v.push_back(Item(1, kGetAttr, 1, {0x00, 0x01, 0x01, 0x00, 0, 0, 0, 0},
                     {'Q', 'u', 'e', 'n', 'w', 'i', 'c', 'k', 0x6F, 0x00}, 0));
    // 2 SELECT by DF name, FCI and 9000
    v.push_back(Item(2, kTransmit, 1,
                     Io({0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10, 0x00}),
                     Io({0x6F, 0x02, 0x84, 0x00, 0x90, 0x00}), 0));
    // 3 VERIFY, wrong PIN: 63C2 (a warning, not a failure)
    v.push_back(Item(3, kTransmit, 1, Io({0x00, 0x20, 0x00, 0x80, 0x04, 0x31, 0x32, 0x33, 0x34}), Io({0x63, 0xC2}), 0));
    // 4 VERIFY on the other reader: 6982 security status not satisfied
    v.push_back(Item(4, kTransmit, 2, Io({0x00, 0x20, 0x00, 0x80, 0x04, 0x31, 0x32, 0x33, 0x35}), Io({0x69, 0x82}), 0));
    // 5 READ BINARY: 6A82 file not found
    v.push_back(Item(5, kTransmit, 1, Io({0x00, 0xB0, 0x00, 0x00, 0x10}), Io({0x6A, 0x82}), 0));
    // 6 GET DATA, proprietary class: 6110 more bytes available
    v.push_back(Item(6, kTransmit, 1, Io({0x80, 0xCA, 0x9F, 0x7F, 0x00}), Io({0x61, 0x10}), 0));
    // 7 GET RESPONSE: 16 bytes and 9000
    v.push_back(Item(7, kTransmit, 1, Io({0x00, 0xC0, 0x00, 0x00, 0x10}),
                     Io({0x9F, 0x7F, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                         0x90, 0x00}),
                     0));
    // 8 a transmit the reader refuses: no answer, status not supported
    v.push_back(Item(8, kTransmit, 1, Io({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}), {}, 0xC00000BB));
    // 9 presence wait, pending
    v.push_back(Item(9, kPresent, 1, {}, {}, 0x00000103));
    // 10 eject from a reader the file does not know
    v.push_back(Item(10, kEject, 7, {}, {}, 0));
    // 11 SELECT MF by file id, 9000
    v.push_back(Item(11, kTransmit, 2, Io({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), Io({0x90, 0x00}), 0));
    return v;
}

// Fills doc with the readers (the active list) and the items.
inline void Fill(CVarnoltDoc& doc)
{
    for (const ReaderInfo& r : Readers())
        doc.GetFileReaders()->Append(std::make_unique<ReaderInfo>(r));
    doc.MakeFileReadersActive();
    for (auto& item : Items())
        doc.AppendItem(std::move(item));
    doc.CanSave = doc.CanPrint = 1;
}

// Writes the fixture as a trace file; true when it was written whole.
inline bool WriteFile(const std::string& path)
{
    CVarnoltDoc doc;
    Fill(doc);
    return FileCommands::Save(doc, path).Ok();
}

}  // namespace filter_fixture
