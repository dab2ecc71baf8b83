// The write loop of the trace file writers: every byte written, interrupted
// and short writes taken up again.
#pragma once

#include "base/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

// Writes n bytes of p to fd: at offset when offset >= 0 (the file position
// left alone), else at the file position. Returns 0, or the errno of the
// failure (EIO for a write that took nothing); written counts the bytes that
// went out either way.
inline int WriteAll(int fd, const void* data, size_t n, long long offset, uint64_t& written)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const unsigned take = static_cast<unsigned>(std::min<size_t>(n, size_t(1) << 30));
        const long long put = offset >= 0 ? WriteFileAt(fd, p, take, offset) : ::write(fd, p, take);
        if (put < 0) {
            if (errno != EINTR)
                return errno;
            continue;
        }
        if (put == 0)
            return EIO;
        p += put;
        n -= static_cast<size_t>(put);
        written += static_cast<uint64_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return 0;
}
