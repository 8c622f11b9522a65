// CT-like files for the benchmarks, made once into a cache folder and reused: explicit VR little
// endian, one patient and study in two series, with the tags a scanner writes (equipment,
// acquisition, geometry, a referenced localizer, a private block) and 16-bit pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tagwright::bench {

struct CTCorpus {
    int files = 0;  // split evenly between the two series, one folder each
    int rows = 128; // 128 x 128 x 16 bits: about 36 KB a file with its header
    int columns = 128;
    int frames = 1;    // more than one: a multi-frame file (NumberOfFrames written)
    int perFolder = 0; // 0: a folder per series; else folders of this many files
    bool tiny = false; // only patient, study, series, instance and image structure elements
};

// Makes the corpus in folder unless a previous call finished it there (a marker beside the
// folder says so; an unfinished folder is made again). Answers the files, sorted.
std::vector<std::filesystem::path> ensureCorpus(const std::filesystem::path& folder,
                                                const CTCorpus& corpus);

// The files below folder, sorted.
std::vector<std::filesystem::path> listFiles(const std::filesystem::path& folder);

} // namespace tagwright::bench
