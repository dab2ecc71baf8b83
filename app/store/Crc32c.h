// CRC-32C (Castagnoli polynomial, reflected, initial value and final xor
// 0xFFFFFFFF): the check value of the journal's header and records.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of n bytes at p, continued from crc (0 to start): Crc32c(b, Crc32c(a))
// is the CRC of a followed by b.
uint32_t Crc32c(const void* p, size_t n, uint32_t crc = 0);
