// A toolkit context without a backend: frames are begun and ended by hand, with the pointer and
// keys set directly, so widgets can be clicked and typed into in a test.
#pragma once

#include <functional>
#include <imgui.h>

namespace tagwright::testing {

class HeadlessFrame {
public:
    static constexpr int kEscape = 256; // our own key index for the toolkit's Escape

    HeadlessFrame() {
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1200, 800);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Escape] = kEscape;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessFrame() { ImGui::DestroyContext(m_context); }
    HeadlessFrame(const HeadlessFrame&) = delete;
    HeadlessFrame& operator=(const HeadlessFrame&) = delete;

    // Runs one frame whose content is `draw`, inside a window that covers the display.
    void frame(const std::function<void()>& draw, float deltaTime = 1.0f / 60.0f) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = deltaTime;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        ImGui::End();
        ImGui::Render();
    }

    void pointer(ImVec2 pos, bool down) {
        ImGui::GetIO().MousePos = pos;
        ImGui::GetIO().MouseDown[0] = down;
    }
    void key(int index, bool down) { ImGui::GetIO().KeysDown[index] = down; }

    // Presses and releases the pointer at `pos` over two frames of `draw`.
    void click(ImVec2 pos, const std::function<void()>& draw) {
        pointer(pos, false);
        frame(draw);
        pointer(pos, true);
        frame(draw);
        pointer(pos, false);
        frame(draw);
    }

private:
    ImGuiContext* m_context;
};

} // namespace tagwright::testing
