// Little-endian byte builder for hand-made trace files, and the 124-byte
// example file (one reader, one item, one message line).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tracefile_test {

struct B {
    std::string s;
    B& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    B& bytes(std::initializer_list<int> v)
    {
        for (int b : v)
            s += static_cast<char>(b);
        return *this;
    }
    B& raw(const std::string& v)
    {
        s += v;
        return *this;
    }
    B& wide(const std::string& ascii)
    {
        u32(static_cast<uint32_t>(ascii.size() * 2));
        for (char c : ascii)
            s += c, s += '\0';
        return *this;
    }
    // day 4, hour 7, ms 125, minute 38, month 9, second 42, year 2010
    B& time() { return bytes({4, 0, 7, 0, 0x7D, 0, 0x26, 0, 9, 0, 0x2A, 0, 0xDA, 0x07}); }
};

inline const std::string kExample = [] {
    B b;
    b.u32(150).u32(1).wide("R1").wide("P").wide("M").u32(0).u32(0).u32(1).u32(0);
    b.u32(1).u32(0).u32(0x00310038).u32(1).u32(0).u32(0).u32(4).bytes({6, 0, 0, 0}).time();
    b.u32(1).time().u32(12).raw("Stop monitor");
    return b.s;
}();

}  // namespace tracefile_test
