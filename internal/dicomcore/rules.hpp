// Tag-editing rules: the checks that guard every edit (the rule record and Validate are public,
// in dicomcore/records.hpp), and the one place where values are edited.
#pragma once

#include "change_row.hpp"
#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

// Whether a tag with its dictionary VR may be edited at all.
bool editable(Tag tag, std::string_view vr);

// Whether count values satisfy a dictionary VM text such as "1", "1-n", "2-2n" or "1-3".
bool validVM(std::string_view vm, std::int64_t count);

// Checks one complete element value (values joined by "\") for the tag under the VR.
Status validateValue(Tag tag, std::string_view vr, std::string_view value);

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

// Carries out the enabled rules in order on doc, changing it in place. Answers one row per
// element actually changed, or the first error (doc may then be partly changed and is to be
// dropped; UIDs already generated stay in uids). The file id keys the UIDs generated for a file
// whose element is absent or empty.
Result<std::vector<ChangeRow>> applyRules(document& doc, std::span<const Rule> rules, UIDMap& uids,
                                          const std::string& fileId);

// "2.25." and the decimal value of 128 bits read as one big-endian number.
std::string uidFromBits(std::span<const std::uint8_t, 16> bits);

// A new UID from the system's secure random source, or an error when that source fails.
Result<std::string> newUID();

// A new identifier: a new UID, or the Unix time in nanoseconds when no UID can be made.
std::string randomID();

} // namespace tagwright::dicomcore
