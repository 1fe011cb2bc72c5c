#include "qx/uuid.h"

#include <cstddef>
#include <optional>
#include <random>
#include <string_view>

namespace tavrin::qx {
namespace {

constexpr std::string_view kHexCharacters = "0123456789abcdefABCDEF-";
constexpr std::size_t kTextLength = 36;

std::optional<std::uint8_t> hexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return static_cast<std::uint8_t>(digit - '0');
    }
    if (digit >= 'a' && digit <= 'f') {
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    }
    if (digit >= 'A' && digit <= 'F') {
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    }
    return std::nullopt;
}

// Dashes between pairs are skipped; a dash inside a pair, or any count of pairs other than 16,
// makes the text unreadable.
std::optional<Uuid::Bytes> parseBytes(const std::string& text) {
    Uuid::Bytes bytes{};
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '-') {
            ++at;
            continue;
        }
        if (at + 1 >= text.size() || count == bytes.size()) {
            return std::nullopt;
        }
        const auto high = hexDigitValue(text[at]);
        const auto low = hexDigitValue(text[at + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        bytes[count++] = static_cast<std::uint8_t>(*high << 4 | *low);
        at += 2;
    }
    if (count != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

Uuid::Uuid(const std::string& text) {
    if (text.size() != kTextLength || !isHexString(text)) {
        return;
    }
    if (auto parsed = parseBytes(text)) {
        bytes_ = *parsed;
    }
}

std::string Uuid::toString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTextLength);
    for (std::size_t index = 0; index < bytes_.size(); ++index) {
        text.push_back(kDigits[bytes_[index] >> 4]);
        text.push_back(kDigits[bytes_[index] & 0x0f]);
        if (index == 3 || index == 5 || index == 7 || index == 9) {
            text.push_back('-');
        }
    }
    return text;
}

bool Uuid::isNil() const noexcept {
    for (const auto byte : bytes_) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

Uuid Uuid::randomUuid() {
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> byteDistribution(0, 255);
    Bytes bytes{};
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(byteDistribution(generator));
    }
    return Uuid(bytes);
}

bool Uuid::isHexString(const std::string& text) {
    return text.find_first_not_of(kHexCharacters) == std::string::npos;
}

bool operator==(const Uuid& lhs, const Uuid& rhs) noexcept {
    return lhs.bytes() == rhs.bytes();
}

bool operator<(const Uuid& lhs, const Uuid& rhs) noexcept {
    return lhs.bytes() < rhs.bytes();
}

}  // namespace tavrin::qx

std::size_t std::hash<tavrin::qx::Uuid>::operator()(const tavrin::qx::Uuid& id) const noexcept {
    std::uint64_t seed = 0;
    for (const std::uint64_t byte : id.bytes()) {
        seed ^= byte + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
}
