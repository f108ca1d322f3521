// Bytes in lower-case hexadecimal, as openssl's -K and -iv take them, as the
// recording stand-in logs them, and as a failure shows them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morvane_test
{

inline std::string hex(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    constexpr unsigned nibble_bits = 4;
    constexpr unsigned nibble_mask = 0xf;
    std::string h;
    h.reserve(2 * bytes.size());
    for (const unsigned char c : bytes) {
        h += digits[c >> nibble_bits];
        h += digits[c & nibble_mask];
    }
    return h;
}

inline std::string hex(std::string_view bytes)
{
    return hex(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}

} // namespace morvane_test
