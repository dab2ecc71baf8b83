// The one APDU reader (see Apdu.h).
#include "text/Apdu.h"

#include "store/TraceItem.h"
#include "text/Codes.h"

namespace {

// Splits command APDUs and transmit answers into offsets, lengths and values without copying a
// byte. ReadApdu clears the result, fills the four header bytes and hands a Fields to ReadDecoder
// or ReadList, which test the total length first and then walk Lc, data and Le through the shared
// SetData and SetLe. The item-level functions first find where the body starts in the item's
// buffer and pass that position as base, so reported offsets index the item's buffer rather than
// the APDU.
uint32_t GetU32(const uint8_t* p)
{
    // Built byte by byte, lowest first, so the result depends neither on the host's byte order nor
    // on p being aligned.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The state of one reading. Positions given to its helpers count from the APDU's first byte; base
// is added just when an offset is stored in out.
struct Fields {
    const uint8_t* b;
    uint32_t n;
    uint32_t base;
    ApduInfo& out;

    // Needs at + size <= n. The value comes from the last two bytes when size is above 1, so a
    // size of 3 covers a leading 00 that adds nothing to Le. A coded 0 gives Ne 256 for one byte
    // and 65536 otherwise.
    void SetLe(uint32_t at, uint32_t size)
    {
        out.HasLe = true;
        out.LeOffset = base + at;
        out.LeSize = size;
        out.Le = size == 1 ? b[at] : (static_cast<uint32_t>(b[at + size - 2]) << 8 | b[at + size - 1]);
        out.Ne = out.Le != 0 ? out.Le : (size == 1 ? 256u : 65536u);
    }
    // Needs at <= n, or the subtraction wraps. Lc keeps the announced value while DataLength is
    // clamped: Lc 16 with 3 bytes left gives Lc 16, DataLength 3.
    void SetData(uint32_t at, uint32_t lc)
    {
        out.HasLc = true;
        out.Lc = lc;
        out.DataOffset = base + at;
        const uint32_t avail = n - at;
        out.DataLength = lc < avail ? lc : avail;
    }
    // Returns true because a malformed APDU still counts as read; false is kept for input too
    // short to have a header. Fields set before the call stay in out.
    bool Bad(const char* why)
    {
        out.Case = ApduCase::Malformed;
        out.Malformed = why;
        return true;
    }
};

// The length cases of ISO/IEC 7816-3 (2006) 12.1.3 / ISO/IEC 7816-4 (2013)
// 5.1: after the 4 header bytes, nothing (case 1), Le (2S), Lc and data
// (3S), Lc, data and Le (4S); extended forms start with a 00 byte and carry
// two-byte fields (2E, 3E, 4E).
bool ReadDecoder(Fields& f)
{
    const uint8_t* b = f.b;
    const uint32_t n = f.n;
    ApduInfo& out = f.out;
    if (n == 4) {
        out.Case = ApduCase::Case1;
        return true;
    }
    if (n == 5) {
        f.SetLe(4, 1);
        out.Case = ApduCase::Case2S;
        return true;
    }
    if (b[4] != 0) {
        const uint32_t lc = b[4];
        out.LcOffset = f.base + 4;
        out.LcSize = 1;
        // Stored before the length check, so a cut APDU still shows its Lc and the data present.
        f.SetData(5, lc);
        const uint64_t end = 5ull + lc;
        if (n < end)
            return f.Bad("Lc longer than the data");
        // Cannot wrap, as n < end has returned. Example: 00 A4 04 00 02 3F 00 00 has n = 8, Lc 2
        // and end 7, so rest is 1 and the last byte is Le: case 4S with Ne 256.
        const uint32_t rest = n - static_cast<uint32_t>(end);
        if (rest == 0) {
            out.Case = ApduCase::Case3S;
            return true;
        }
        if (rest == 1) {
            f.SetLe(static_cast<uint32_t>(end), 1);
            out.Case = ApduCase::Case4S;
            return true;
        }
        if (rest == 2 || (rest == 3 && b[end] == 0))
            return f.Bad("extended Le after a short Lc");
        return f.Bad("trailing bytes after Le");
    }
    // b4 == 0 with more bytes: the extended form.
    if (n == 6)
        return f.Bad("extended length field cut short");
    // Seven bytes leave no room for data after a three-byte Lc, so the two bytes after the 00 are
    // Le. LeOffset points past that 00.
    if (n == 7) {
        f.SetLe(5, 2);
        out.Case = ApduCase::Case2E;
        return true;
    }
    const uint32_t lc = static_cast<uint32_t>(b[5]) << 8 | b[6];
    out.LcOffset = f.base + 4;
    out.LcSize = 3;
    f.SetData(7, lc);
    if (lc == 0)
        return f.Bad("extended Lc of 0");
    const uint64_t end = 7ull + lc;
    if (n < end)
        return f.Bad("Lc longer than the data");
    const uint32_t rest = n - static_cast<uint32_t>(end);
    if (rest == 0) {
        out.Case = ApduCase::Case3E;
        return true;
    }
    if (rest == 2) {
        f.SetLe(static_cast<uint32_t>(end), 2);
        out.Case = ApduCase::Case4E;
        return true;
    }
    if (rest == 1)
        return f.Bad("short Le after an extended Lc");
    return f.Bad("trailing bytes after Le");
}

// The command list's reading of "Lc", "Data" and "Li".
bool ReadList(Fields& f)
{
    const uint8_t* b = f.b;
    const uint32_t n = f.n;
    ApduInfo& out = f.out;
    out.Case = ApduCase::Listed;
    if (n == 4)
        return true;
    if (n == 5) {
        f.SetLe(4, 1);
        return true;
    }
    // Must come before the extended Lc branch below, which would otherwise take these two bytes as
    // Lc.
    if (n == 7 && b[4] == 0) {
        f.SetLe(5, 2);
        return true;
    }
    uint32_t at = 0;
    if (b[4] != 0) {
        out.LcOffset = f.base + 4;
        out.LcSize = 1;
        at = 5;
        f.SetData(at, b[4]);
    } else if (n >= 7) {
        out.LcOffset = f.base + 4;
        out.LcSize = 3;
        at = 7;
        f.SetData(at, static_cast<uint32_t>(b[5]) << 8 | b[6]);
    } else {
        // n == 6 with b4 == 0: the extended length's second byte is missing,
        // so no length can be read; Lc, Data and Li stay empty.
        return true;
    }
    // A length announcing more bytes than follow keeps the announced value
    // and only the bytes present as data.
    const uint32_t end = at + out.DataLength;
    // Never negative, since DataLength was clamped to the bytes present; with cut data it is 0 and
    // no Le is set.
    const uint32_t rest = n - end;
    // Here the leading 00 counts as part of the field, so LeSize is 3. With any other surplus the
    // last byte alone is Le: two bytes 01 02 after the data give Le 2, and the 01 is passed over.
    if (rest == 3 && b[end] == 0)
        f.SetLe(n - 3, 3);
    else if (rest > 0)
        f.SetLe(n - 1, 1);
    return true;
}

}  // namespace

const char* ApduCaseName(ApduCase c)
{
    switch (c) {
    case ApduCase::None: return "none";
    case ApduCase::Case1: return "case 1";
    case ApduCase::Case2S: return "case 2S";
    case ApduCase::Case3S: return "case 3S";
    case ApduCase::Case4S: return "case 4S";
    case ApduCase::Case2E: return "case 2E";
    case ApduCase::Case3E: return "case 3E";
    case ApduCase::Case4E: return "case 4E";
    case ApduCase::Malformed: return "malformed";
    case ApduCase::Listed: return "listed";
    }
    return "none";
}

bool ReadApdu(const uint8_t* b, uint32_t n, ApduReading reading, ApduInfo& out, uint32_t base)
{
    // Cleared before any return, so a reused out carries nothing over from an earlier APDU.
    out = ApduInfo{};
    if (b == nullptr || n < 4)
        return false;
    out.Cla = b[0];
    out.Ins = b[1];
    out.P1 = b[2];
    out.P2 = b[3];
    out.Offset = base;
    out.Length = n;
    Fields f{b, n, base, out};
    return reading == ApduReading::List ? ReadList(f) : ReadDecoder(f);
}

bool ParseApdu(const uint8_t* b, uint32_t n, ApduInfo& out, uint32_t base)
{
    return ReadApdu(b, n, ApduReading::Decoder, out, base);
}

IoHeaderInfo ParseIoHeader(const uint8_t* data, uint32_t length)
{
    IoHeaderInfo h;
    if (data == nullptr || length < 8)
        return h;
    h.Present = true;
    h.Protocol = GetU32(data);
    h.HeaderLength = GetU32(data + 4);
    // A stated length outside 8..length falls back to 8, which keeps BodyOffset <= length and lets
    // callers subtract it without wrapping. With length 20, a stated 12 is used, while 4 or 100
    // gives 8.
    h.BodyOffset = h.HeaderLength >= 8 && h.HeaderLength <= length ? h.HeaderLength : 8;
    return h;
}

bool ParseTransmitApdu(const CTraceItem& item, ApduInfo& out)
{
    out = ApduInfo{};
    if (item.CmdId != kIoctlSmartcardTransmit || !item.DataIn)
        return false;
    const IoHeaderInfo h = ParseIoHeader(item.DataIn.get(), item.DataInLen);
    if (!h.Present)
        return false;
    // The remainder may be under 4 bytes, even 0; ReadApdu then answers false.
    return ParseApdu(item.DataIn.get() + h.BodyOffset, item.DataInLen - h.BodyOffset, out, h.BodyOffset);
}

bool ParseListApdu(const CTraceItem& item, ApduInfo& out)
{
    out = ApduInfo{};
    // 12 is the 8 bytes skipped plus the 4 header bytes ReadApdu needs, so past this check the
    // call returns true.
    if (!item.DataIn || item.DataInLen < 12)
        return false;
    return ReadApdu(item.DataIn.get() + 8, item.DataInLen - 8, ApduReading::List, out, 8);
}

bool ParseTransmitResponse(const CTraceItem& item, ResponseInfo& out)
{
    out = ResponseInfo{};
    if (item.CmdId != kIoctlSmartcardTransmit || !item.DataOut)
        return false;
    const IoHeaderInfo h = ParseIoHeader(item.DataOut.get(), item.DataOutLen);
    // Presence is tested first because it guarantees at least 8 bytes, without which the
    // subtraction could wrap. The 2 keeps the status word from overlapping the header.
    if (!h.Present || item.DataOutLen - h.BodyOffset < 2)
        return false;
    const uint8_t* p = item.DataOut.get();
    out.HasSw = true;
    // The status word is the last two bytes, and what lies between header and it is data. An
    // output of 10 bytes with an 8-byte header gives SwOffset 8 and DataLength 0.
    out.SwOffset = item.DataOutLen - 2;
    out.Sw1 = p[out.SwOffset];
    out.Sw2 = p[out.SwOffset + 1];
    out.DataOffset = h.BodyOffset;
    out.DataLength = out.SwOffset - h.BodyOffset;
    return true;
}
