// A toolkit context without a backend: frames are begun and ended by hand, with the pointer and
// keys set directly, so widgets can be clicked and typed into in a test.
//
// Every frame checks that its drawing closed every Begin, Push and Group it opened. The toolkit
// library is prebuilt with its checks as plain asserts, which would end the whole test program
// at the end of the window; here a leftover fails the running test, names the stack, and the
// toolkit's own recovery closes what was left open so that the frame can still end.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tagwright::testing {

class HeadlessFrame {
public:
    static constexpr int kEscape = 256; // our own key indices for the toolkit's keys
    static constexpr int kEnter = 257;
    static constexpr int kTab = 258;
    static constexpr int kUp = 259;
    static constexpr int kDown = 260;
    static constexpr int kSpace = 261;

    HeadlessFrame() {
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1200, 800);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Escape] = kEscape;
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        io.KeyMap[ImGuiKey_Tab] = kTab;
        io.KeyMap[ImGuiKey_UpArrow] = kUp;
        io.KeyMap[ImGuiKey_DownArrow] = kDown;
        io.KeyMap[ImGuiKey_Space] = kSpace;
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
        ImGuiStackSizes before;
        before.SetToCurrentState();
        const int windows = GImGui->CurrentWindowStack.Size;
        draw();
        if (balanced(before, windows))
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

    // Presses a key for one frame and releases it in the next.
    void tap(int index, const std::function<void()>& draw) {
        key(index, true);
        frame(draw);
        key(index, false);
        frame(draw);
    }
    // The same with Shift held.
    void shiftTap(int index, const std::function<void()>& draw) {
        ImGui::GetIO().KeyShift = true;
        tap(index, draw);
        ImGui::GetIO().KeyShift = false;
    }
    // Text typed in one frame, as the keyboard gives it.
    void type(const char* text, const std::function<void()>& draw) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame(draw);
    }

    // The window drawn last frame whose name is `name`, or that is a child window named `name`
    // (the toolkit names those "<parent>/<name>_<id>"); none when there is no such window.
    static ImGuiWindow* window(std::string_view name) {
        for (ImGuiWindow* w : GImGui->Windows) {
            const std::string_view full = w->Name;
            if (full == name)
                return w;
            const std::string child = "/" + std::string(name) + "_";
            const std::size_t at = full.rfind(child);
            if (at != std::string_view::npos && full.find('/', at + 1) == std::string_view::npos)
                return w;
        }
        return nullptr;
    }

    // The ID of an item of `window` under the IDs pushed in `path`, the last being the item's own
    // label.
    static ImGuiID itemId(ImGuiWindow* window, std::initializer_list<std::string_view> path) {
        ImGuiID id = window ? window->ID : 0;
        for (std::string_view part : path)
            id = ImHashStr(part.data(), part.size(), id);
        return id;
    }

    // Activates the item as a keyboard user does (a button, a switch), in the next frame of
    // `draw`; a disabled item does not answer.
    void press(ImGuiID id, const std::function<void()>& draw) {
        ImGui::ActivateItem(id);
        frame(draw);
        frame(draw);
    }

private:
    // The failures are reported above; the recovery's own notes add nothing.
    static void recovered(void*, const char*, ...) {}

    // Fails the test for every stack that the drawing left changed; answers whether the test
    // window may be ended normally.
    static bool balanced(const ImGuiStackSizes& before, int windows) {
        ImGuiStackSizes after;
        after.SetToCurrentState();
        const struct {
            const char* name;
            short before, after;
        } stacks[] = {
            {"PushID/PopID", before.SizeOfIDStack, after.SizeOfIDStack},
            {"PushStyleColor/PopStyleColor", before.SizeOfColorStack, after.SizeOfColorStack},
            {"PushStyleVar/PopStyleVar", before.SizeOfStyleVarStack, after.SizeOfStyleVarStack},
            {"PushFont/PopFont", before.SizeOfFontStack, after.SizeOfFontStack},
            {"PushFocusScope/PopFocusScope", before.SizeOfFocusScopeStack,
             after.SizeOfFocusScopeStack},
            {"BeginGroup/EndGroup", before.SizeOfGroupStack, after.SizeOfGroupStack},
            {"PushItemFlag/PopItemFlag", before.SizeOfItemFlagsStack, after.SizeOfItemFlagsStack},
            {"BeginPopup/EndPopup", before.SizeOfBeginPopupStack, after.SizeOfBeginPopupStack},
            {"BeginDisabled/EndDisabled", before.SizeOfDisabledStack, after.SizeOfDisabledStack},
        };
        bool ok = true;
        for (const auto& s : stacks)
            if (s.before != s.after) {
                ADD_FAILURE() << "unbalanced " << s.name << ": " << s.before
                              << " before the drawing, " << s.after << " after";
                ok = false;
            }
        if (GImGui->CurrentWindowStack.Size != windows) {
            ADD_FAILURE() << "unbalanced Begin/End: " << GImGui->CurrentWindowStack.Size - windows
                          << " window(s) left open";
            ok = false;
        }
        if (ok)
            return true;
        ImGui::ErrorCheckEndFrameRecover(recovered, nullptr); // ends the test window too
        return false;
    }

    ImGuiContext* m_context;
};

} // namespace tagwright::testing
