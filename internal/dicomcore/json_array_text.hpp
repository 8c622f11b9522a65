// An answer whose bulk is one long array (a scan's files, a preview's change rows), its items
// written on the pool: each run of items is counted, then written straight into its own slice of
// the answer, so the answer is still allocated once at its final size, and no thread but the
// caller's waits on one thread writing every item.
#pragma once

#include "json_text.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tagwright::dicomcore {

// Writes `outer` (a callable taking JsonWriter&), which must write the member `member` of its
// top-level object as an empty array, and before it only members whose values are numbers; then
// fills that array with item(i, writer) for every i below items, in order, on up to `workers`
// threads. An item may write any number of values (none too). The text is the one a single
// writer would have written with the items in place.
template <class Outer, class Item>
std::string writeJsonTextWithArray(unsigned workers, std::string_view member, std::size_t items,
                                   Outer&& outer, Item&& item) {
    constexpr std::size_t kRun = 64; // items a task writes
    const std::string frame = writeJsonText(outer);
    const std::string marker = "\"" + std::string(member) + "\":[]";
    const std::size_t found = frame.find(marker);
    if (found == std::string::npos)
        throw std::logic_error("the array member is not in the answer");
    const std::size_t insertAt = found + marker.size() - 1; // before its closing bracket

    const std::size_t runs = (items + kRun - 1) / kRun;
    // Writes run r as an array of its own, counted (into null) or into text.
    auto writeRun = [&](std::size_t r, std::string* into) {
        JsonWriter out(into);
        out.beginArray();
        for (std::size_t i = r * kRun; i < std::min(items, (r + 1) * kRun); ++i)
            item(i, out);
        out.endArray();
        return out.size() - 2; // without its brackets
    };
    // Each run of items on the pool; on the calling thread alone when no thread can be started.
    auto eachRun = [&](auto&& task) {
        auto run = [&](unsigned threads) {
            runOrdered<int>(
                threads, std::vector<std::uint64_t>(runs, 0),
                [&](std::size_t r) {
                    task(r);
                    return 0;
                },
                [](std::size_t, int) { return true; });
        };
        try {
            run(workers);
        } catch (const std::system_error&) {
            run(1);
        }
    };
    std::vector<std::size_t> sizes(runs);
    eachRun([&](std::size_t r) { sizes[r] = writeRun(r, nullptr); });

    // Where each run's comma, or its first value when nothing comes before it, goes; runs that
    // write nothing take no comma.
    std::vector<std::size_t> offsets(runs);
    std::size_t total = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        offsets[r] = total;
        if (sizes[r] > 0)
            total += (total > 0 ? 1 : 0) + sizes[r];
    }
    std::string text;
    text.reserve(frame.size() + total);
    text.append(frame, 0, insertAt);
    text.resize(insertAt + total);
    eachRun([&](std::size_t r) {
        if (sizes[r] == 0)
            return;
        std::string run;
        run.reserve(sizes[r] + 2);
        writeRun(r, &run);
        char* at = text.data() + insertAt + offsets[r];
        if (offsets[r] > 0)
            *at++ = ',';
        std::memcpy(at, run.data() + 1, sizes[r]);
    });
    text.append(frame, insertAt, std::string::npos);
    return text;
}

} // namespace tagwright::dicomcore
