/*
 * Makes random version-4 UUIDs, formats them as uppercase hex in 8-4-4-4-12 groups, and hashes
 * them for unordered containers.
 */
#include "vevidocore/UUID.h"

#include "orderedcollections/RandomBytes.h"

namespace vevidocore {

UUID UUID::random() {
    Bytes bytes;
    ordered::fillRandomBytes(bytes.data(), bytes.size());
    // Keeps the low nibble and sets the high nibble to 4, so byte 6 always prints as "4X".
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Top two bits become 10, so byte 8 prints as 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives 32 digits plus 4 dashes, which is the 36
        // reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace vevidocore

std::size_t std::hash<vevidocore::UUID>::operator()(const vevidocore::UUID& uuid) const noexcept {
    // Random identifiers are already well mixed; fold the two halves.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // Reads bytes 0–7 and 8–15 as two big-endian 64-bit words.
    for (std::size_t i = 0; i < 8; ++i) {
        high = (high << 8) | uuid.bytes()[i];
        low = (low << 8) | uuid.bytes()[i + 8];
    }
    // Multiplying the low word before the XOR keeps equal halves from cancelling to 0.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
