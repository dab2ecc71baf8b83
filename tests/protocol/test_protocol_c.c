/* The protocol header compiles as C11 and gives the same bytes as in C++. */
#include "protocol.h"

size_t protocol_c_build(uint8_t* buf, size_t cap)
{
    static const uint8_t in[3] = {1, 2, 3};
    static const uint8_t out[2] = {0x90, 0x00};
    return qw_build_record(buf, cap, 0x00310014u, 7u, in, 3u, out, 2u, 0u);
}
