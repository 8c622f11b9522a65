// What the tests of the tag list and the image panel share: a window, a texture maker that
// counts, and the folder of pydicom's test files.
#pragma once

#include "bitmap.hpp"
#include "controls.hpp"
#include "core/workspace.hpp"
#include "image_preview_ui.hpp"
#include "main_window.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tagwright::testing {

class FakeWindow final : public platform::MainWindow {
public:
    void show() override {}
    void focus() override {}
};

// Textures as numbers; remembers the thread each was made on.
class FakeTextures final : public platform::TextureMaker {
public:
    FakeTextures() { platform::installTextureMaker(this); }
    ~FakeTextures() override { platform::installTextureMaker(nullptr); }
    FakeTextures(const FakeTextures&) = delete;
    FakeTextures& operator=(const FakeTextures&) = delete;

    ImTextureID create(const platform::RgbaImage& image) override {
        std::lock_guard lock(m_mutex);
        sizes.emplace_back(image.width, image.height);
        madeOn.push_back(std::this_thread::get_id());
        live.push_back(++m_next);
        return id(m_next);
    }
    void destroy(ImTextureID texture) override {
        std::lock_guard lock(m_mutex);
        const auto n = reinterpret_cast<std::intptr_t>(texture);
        live.erase(std::remove(live.begin(), live.end(), n), live.end());
        destroyed.push_back(n);
    }
    static ImTextureID id(std::intptr_t n) { return reinterpret_cast<ImTextureID>(n); }

    std::vector<std::pair<int, int>> sizes;
    std::vector<std::thread::id> madeOn;
    std::vector<std::intptr_t> live, destroyed;

private:
    std::mutex m_mutex;
    std::intptr_t m_next = 0;
};

inline const std::filesystem::path& pydicomFiles() {
    static const std::filesystem::path p =
        std::filesystem::path(TAGWRIGHT_PYDICOM_DATA) / "test_files";
    return p;
}

} // namespace tagwright::testing
