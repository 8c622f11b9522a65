/*
 * Makes identifiers from 128 random bits and remembers, per key, the UID made for it. newUID draws
 * the bits and uidFromBits turns them into decimal; UIDMap::uidFor calls newUID the first time a
 * key is seen, and randomID falls back to the clock when it fails. The map's methods here take its
 * mutex.
 */
#include "identifiers.hpp"

#include <array>
#include <chrono>
#include <openssl/rand.h>

namespace tagwright::dicomcore {

std::string uidFromBits(std::span<const std::uint8_t, 16> bits) {
    // Four 32-bit limbs, most significant first, divided by 10^9 until nothing is left: plain
    // long division, so no 128-bit compiler type is needed.
    std::array<std::uint32_t, 4> limbs{};
    for (std::size_t i = 0; i < bits.size(); ++i)
        limbs[i / 4] = (limbs[i / 4] << 8) | bits[i];
    constexpr std::uint64_t kChunk = 1000000000;
    std::string reversed;
    bool left = true;
    while (left) {
        std::uint64_t remainder = 0;
        left = false;
        for (std::uint32_t& limb : limbs) {
            // The remainder is below 10^9, so the quotient is below 2^32 and fits the limb again.
            const std::uint64_t current = (remainder << 32) | limb;
            limb = static_cast<std::uint32_t>(current / kChunk);
            remainder = current % kChunk;
            left = left || limb != 0;
        }
        // Nine digits are written per pass, zeros included, since zeros inside the number count.
        // The value 1 gives "100000000" in reversed order, and the trimming below leaves "1";
        // all-zero bits keep one digit and give "2.25.0".
        for (int i = 0; i < 9; ++i) {
            reversed.push_back(static_cast<char>('0' + remainder % 10));
            remainder /= 10;
        }
    }
    while (reversed.size() > 1 && reversed.back() == '0')
        reversed.pop_back();
    return "2.25." + std::string(reversed.rbegin(), reversed.rend());
}

// The lock is held from the lookup to the insertion, so two threads asking for one key cannot make
// two UIDs. A failure stores nothing, and a later call for the key tries again.
Result<std::string> UIDMap::uidFor(const std::string& key) {
    const std::lock_guard lock(m_mu);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        auto uid = newUID();
        if (!uid)
            return Error{"无法生成 UID"};
        found = m_entries.emplace(key, std::move(uid).value()).first;
    }
    return found->second;
}

std::size_t UIDMap::count(const std::string& key) const {
    const std::lock_guard lock(m_mu);
    return m_entries.count(key);
}

UIDMap::Entries UIDMap::entries() const {
    const std::lock_guard lock(m_mu);
    return m_entries;
}

// Comparing a map with itself must return before the lock, which would take one mutex twice.
// scoped_lock takes both without deadlock, even if another thread compares them in the opposite
// order.
bool UIDMap::operator==(const UIDMap& other) const {
    if (this == &other)
        return true;
    const std::scoped_lock lock(m_mu, other.m_mu);
    return m_entries == other.m_entries;
}

Result<std::string> newUID() {
    std::array<std::uint8_t, 16> bits{};
    if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1)
        return Error{"无法生成 UID"};
    return uidFromBits(bits);
}

std::string randomID() {
    if (auto uid = newUID())
        return std::move(uid).value();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

} // namespace tagwright::dicomcore
