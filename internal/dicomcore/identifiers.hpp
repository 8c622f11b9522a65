// The identifiers the engine makes: new UIDs for a job's edits, and the ids of scans, files,
// previews and jobs.
#pragma once

#include "dicomcore/result.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>

namespace tagwright::dicomcore {

// The UIDs generated for one job, by "%08X:old value" or "%08X::file id": one old UID is given
// the same new UID in every file of the job, also when files are edited on several threads at
// once (whichever file comes first makes the UID, every other one reuses it).
class UIDMap {
public:
    using Entries = std::map<std::string, std::string>;

    UIDMap() = default;
    UIDMap(std::initializer_list<Entries::value_type> entries) : m_entries(entries) {}
    UIDMap(UIDMap&& other) noexcept : m_entries(std::move(other.m_entries)) {}
    UIDMap& operator=(UIDMap&& other) noexcept {
        m_entries = std::move(other.m_entries);
        return *this;
    }

    // The UID of key, made now when the job has none for it yet.
    Result<std::string> uidFor(const std::string& key);
    std::size_t count(const std::string& key) const;
    // A copy of every UID made so far.
    Entries entries() const;
    bool operator==(const UIDMap& other) const;

private:
    mutable std::mutex m_mu;
    Entries m_entries;
};

// "2.25." and the decimal value of 128 bits read as one big-endian number.
std::string uidFromBits(std::span<const std::uint8_t, 16> bits);

// A new UID from the system's secure random source, or an error when that source fails.
Result<std::string> newUID();

// A new identifier: a new UID, or the Unix time in nanoseconds when no UID can be made.
std::string randomID();

} // namespace tagwright::dicomcore
