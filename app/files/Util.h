// Conversion between trace items and their clipboard text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CTraceItem;
class Varnolt1__DataInfoType;

class CUtil {
public:
    virtual ~CUtil();

    // A new object owned by the caller; nullptr for no item.
    Varnolt1__DataInfoType* ItemToDataInfo(const CTraceItem* item);
    // A new trace item owned by the caller; nullptr for no object.
    std::unique_ptr<CTraceItem> DataInfoToItem(const Varnolt1__DataInfoType* info);

    // "00 A4 04 00": two upper-case digits per byte, one space between bytes.
    std::string BytesToHex(const uint8_t* data, uint32_t length);
    // Tokens split at spaces, each padded to even length, two digits a byte;
    // characters other than hex digits are worth 0.
    std::vector<uint8_t> HexToBytes(const std::string& text);
    // Pairs from the front; a last lone character c becomes "0c".
    std::string PadHexToken(const std::string& token);

    // The time of insertion as "dd-mm-yyyy hh:mm:ss.mmm", and back. Reading
    // stops at the first field that cannot be read: it and all later fields
    // (and the day of the week) are 0.
    std::string FormatTime(const struct LocalTime& t);
    struct LocalTime ParseTime(const std::string& text);
};
