// Whole numbers as decimal digits appended to a text, without a temporary
// string (the decoders, the status word texts and the exports build their
// lines this way).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

inline void AppendDecimal(std::string& out, uint64_t v)
{
    char buf[20] = {};  // zeroed: GCC 12 at -O3 takes the append for a read of unset bytes
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
