// Where a batch may write: the canonical output folder, which must lie outside every source
// folder, and the planned output paths below it. Shared by the preview, which plans the paths,
// and the batch write, which checks them again before and during the write.
#pragma once

#include "dicomcore/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tagwright::dicomcore {

// The absolute path with the links of its nearest existing folder resolved and the missing names
// joined back on: where the folder or file is, or will be created.
Result<std::filesystem::path> canonicalOutput(const std::string& text);

// Whether the path is the folder or lies below it.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical output folder of a request, refused when it lies within the folder of one of the
// scan's sources.
Result<std::filesystem::path> outputRoot(const std::vector<std::string>& sources,
                                         const std::string& requested);

// The folder of each source: the source itself when it is a folder, else its parent.
Result<std::vector<std::filesystem::path>> sourceFolders(const std::vector<std::string>& sources);
bool withinAny(const std::filesystem::path& path,
               const std::vector<std::filesystem::path>& folders);

// The relative path with "_<n>" before its extension, for the conflict strategy "auto_rename".
std::string renamed(const std::string& relative, int n);

// The output paths that one preview has claimed. No path can be both a file and a folder, so a
// claim also takes every folder above it, and a path below a claimed one is taken as well.
// Each look-up walks the path's own folders only, whatever the number of claims.
class OutputClaims {
public:
    enum class Clash {
        none,
        taken,      // claimed itself, or a folder above a claimed path
        belowClaim, // a claimed path is a folder above it: no new file name can help
    };
    Clash clash(const std::filesystem::path& candidate) const;
    void claim(const std::filesystem::path& candidate);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    TextSet m_paths;
    TextSet m_folders; // every folder above a claimed path
};

} // namespace tagwright::dicomcore
