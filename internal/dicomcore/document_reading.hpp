// Reading whole files into documents: the bytes held once, without blocking on what is not a
// regular file, then gated.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"
#include "document_gate.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tagwright::dicomcore {

struct ReadOutcome {
    std::optional<document> doc; // absent on failure
    SharedBytes bytes; // what was read, also when parsing failed; null when reading failed
    std::optional<Error> error;
};

// Told before a read takes memory for a file how many bytes it is about to hold in all: the size
// of the file it opened and one byte more (to see the file grow), and more again if it grows.
// False stops the read, which then fails without holding them.
using ReadHold = std::function<bool(std::uint64_t bytes)>;

// Reads a whole file (at most 512 MiB) without ever blocking on a FIFO or device at the path.
ReadOutcome readDocument(const std::filesystem::path& path, const ReadHold& hold = {});
// The same from an open descriptor, from its first byte whatever its offset; it stays open.
ReadOutcome readDocument(int fd, const ReadHold& hold = {});

// The reading step alone, for callers that word its failures their own way.
struct WholeFile {
    enum class Failure { open, sizeOrKind, read };
    SharedBytes bytes; // null on failure
    std::optional<Failure> failure;
};
WholeFile readWholeFile(const std::filesystem::path& path, const ReadHold& hold = {});
WholeFile readWholeFile(int fd, const ReadHold& hold = {});
// The document of a file read whole, its failures worded as readDocument words them.
ReadOutcome readDocument(WholeFile file, Gate gate = Gate::run, std::size_t expectedElements = 0);

} // namespace tagwright::dicomcore
