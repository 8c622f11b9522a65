/*
 * Keeps dropped paths in one function-local list: each delivery appends to it, and it is emptied
 * either by the content taking it or by the shell forgetting what remains.
 */
#include "file_drop.hpp"

#include <iterator>
#include <utility>

namespace tagwright::platform {

namespace {
// Written and read on the UI thread only.
std::vector<std::string>& pending() {
    static std::vector<std::string> paths;
    return paths;
}
} // namespace

void deliverDrop(std::vector<std::string> paths) {
    auto& all = pending();
    all.insert(all.end(), std::make_move_iterator(paths.begin()),
               std::make_move_iterator(paths.end()));
}

std::vector<std::string> takeDrop() {
    return std::exchange(pending(), {});
}

void forgetDrop() {
    pending().clear();
}

} // namespace tagwright::platform
