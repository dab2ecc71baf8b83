/*
 * Turns a trace item into an object of plain numbers and texts and back again. The ids and the
 * status are copied as they are, the two data buffers travel as hex text and the time of insertion
 * as a line of date and time. Writing has one exact form; reading is lenient, so a damaged text
 * gives zeros or fewer fields and no error is reported.
 */
#include "files/Util.h"

#include "store/TraceItem.h"
#include "soapH.h"

#include <cstdio>

CUtil::~CUtil() = default;

Varnolt1__DataInfoType* CUtil::ItemToDataInfo(const CTraceItem* item)
{
    if (item == nullptr)
        return nullptr;
    auto* info = new Varnolt1__DataInfoType();
    info->ItemId = item->ItemId;
    info->CmdId = item->CmdId;
    info->ReaderId = item->ReaderId;
    info->DataIn = BytesToHex(item->DataIn.get(), item->DataInLen);
    info->DataOut = BytesToHex(item->DataOut.get(), item->DataOutLen);
    info->Status = item->Status;
    info->TimeInsert = FormatTime(item->TimeInsert);
    return info;
}

std::unique_ptr<CTraceItem> CUtil::DataInfoToItem(const Varnolt1__DataInfoType* info)
{
    if (info == nullptr)
        return nullptr;
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = info->ItemId;
    item->CmdId = info->CmdId;
    item->ReaderId = info->ReaderId;
    // An empty text leaves the new item's input data as it was created; the output data below
    // follows the same rule.
    if (!info->DataIn.empty()) {
        const std::vector<uint8_t> in = HexToBytes(info->DataIn);
        item->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
    }
    if (!info->DataOut.empty()) {
        const std::vector<uint8_t> out = HexToBytes(info->DataOut);
        item->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
    }
    item->Status = info->Status;
    item->TimeInsert = ParseTime(info->TimeInsert);
    return item;
}

std::string CUtil::BytesToHex(const uint8_t* data, uint32_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (data == nullptr || length == 0)
        return text;
    // Three characters a byte less the last space: 3 bytes take 8. The early return above matters,
    // since a length of 0 would wrap to a huge size here.
    text.resize(static_cast<size_t>(length) * 3 - 1);
    char* p = text.data();
    for (uint32_t i = 0; i < length; ++i) {
        if (i != 0)
            *p++ = ' ';
        *p++ = kDigits[data[i] >> 4];
        *p++ = kDigits[data[i] & 0x0F];
    }
    return text;
}

std::string CUtil::PadHexToken(const std::string& token)
{
    if (token.size() % 2 == 0)
        return token;
    std::string padded = token;
    // The zero goes in front of the last character only: ABC becomes AB0C, read as AB and 0C.
    padded.insert(padded.size() - 1, 1, '0');
    return padded;
}

namespace {

unsigned HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return 0;
}

}  // namespace

std::vector<uint8_t> CUtil::HexToBytes(const std::string& text)
{
    std::string joined;
    joined.reserve(text.size() + 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        // Spaces in a row give empty tokens, which are skipped. Each token is padded on its own,
        // so joined has an even length: "A4 4 00" becomes A40400.
        if (end > start)
            joined += PadHexToken(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<uint8_t> bytes(joined.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(HexValue(joined[2 * i]) * 16 + HexValue(joined[2 * i + 1]));
    return bytes;
}

std::string CUtil::FormatTime(const LocalTime& t)
{
    char buf[64];
    // Seven 16-bit fields of at most five digits and six separators need 42 bytes with the
    // terminator, so buf is large enough for any values.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d.%03d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
    return buf;
}

namespace {

// Reads one to width decimal digits.
bool ReadField(const char*& p, int width, uint16_t& out)
{
    if (!(*p >= '0' && *p <= '9'))
        return false;
    unsigned v = 0;
    for (int used = 0; used < width && *p >= '0' && *p <= '9'; ++used, ++p)
        v = v * 10 + static_cast<unsigned>(*p - '0');
    out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

LocalTime CUtil::ParseTime(const std::string& text)
{
    LocalTime t;
    const char* p = text.c_str();
    uint16_t* fields[] = {&t.wDay, &t.wMonth, &t.wYear, &t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds};
    const int widths[] = {2, 2, 4, 2, 2, 2, 3};
    const char separators[] = {'-', '-', ' ', ':', ':', '.'};
    // "05-03-2024 10:7" gives day 5, month 3, year 2024, hour 10 and minute 7; the terminator is
    // then no ':' and the loop ends. A third digit in the day also ends it, as it stands where '-'
    // is expected.
    for (int i = 0; i < 7; ++i) {
        if (i > 0) {
            if (*p != separators[i - 1])
                break;
            ++p;
        }
        if (!ReadField(p, widths[i], *fields[i]))
            break;
    }
    return t;
}
