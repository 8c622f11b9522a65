/*
 * Draws a modal alert through ImGui's popup system and answers which button was pressed. The
 * caller runs alert() on every frame, also with shown false, since that call is what closes the
 * popup. Nothing is stored in variables of its own: ImGui's popup stack knows whether the alert is
 * open, and the popup window's state storage holds the focused button. An answer closes the popup,
 * but a later call with shown still true opens it again, so the caller clears its flag once
 * answered.
 */
#include "alert_ui.hpp"

#include "controls.hpp"

#include <algorithm>
#include <cfloat>
#include <imgui.h>
#include <imgui_internal.h>

namespace tagwright {

namespace {

constexpr float kWidth = 420, kPadding = 24, kRadius = 14, kGap = 12, kButtonGap = 10;
constexpr float kFocusRing = 2;
const ImVec4 kBackdrop(0x14 / 255.0f, 0x1e / 255.0f, 0x30 / 255.0f, 0x38 / 255.0f);

bool keyPressed(ImGuiKey key) {
    // A negative index, for a key that has no mapping, counts as not pressed; the false turns off
    // key repeat, so holding Tab moves the focus once.
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, false);
}

// Closes the alert's popup when it is open; the toolkit keeps a popup that is not drawn open.
void takeAway(ImGuiID popup) {
    const ImGuiContext& g = *GImGui;
    for (int i = 0; i < g.OpenPopupStack.Size; ++i)
        if (g.OpenPopupStack[i].PopupId == popup) {
            // Popups opened on top of this one close with it. The stack has shrunk by then, so the
            // search must not go on.
            ImGui::ClosePopupToLevel(i, false);
            return;
        }
}

} // namespace

std::optional<std::size_t> alert(std::string_view id, bool shown, std::string_view title,
                                 std::string_view message,
                                 const std::vector<std::string>& buttons) {
    const std::string name = "##alert-" + std::string(id);
    if (!shown || buttons.empty()) {
        // GetID depends on the current window and ID stack, so the closing call has to come from
        // the same place as the opening one.
        takeAway(ImGui::GetID(name.c_str()));
        return std::nullopt;
    }
    if (!ImGui::IsPopupOpen(name.c_str()))
        ImGui::OpenPopup(name.c_str());

    ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg] = kBackdrop;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(kWidth, 0), ImVec2(kWidth, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kRadius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    const bool open =
        ImGui::BeginPopupModal(name.c_str(), nullptr,
                               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    if (!open)
        return std::nullopt;

    const int last = static_cast<int>(buttons.size()) - 1;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID focusKey = ImGui::GetID("keyboard-focus");
    if (ImGui::IsWindowAppearing())
        storage->SetInt(focusKey, last);
    // The list may have become shorter since the last frame: a stored 2 with two buttons left
    // becomes 1.
    int focus = std::clamp(storage->GetInt(focusKey, last), 0, last);
    // With three buttons last is 2, so Shift+Tab from 0 gives (0 + 2) % 3 = 2 and Tab from 2 gives
    // 0.
    if (keyPressed(ImGuiKey_Tab))
        focus = (focus + (ImGui::GetIO().KeyShift ? last : 1)) % (last + 1);
    storage->SetInt(focusKey, focus);

    const float width = kWidth - 2 * kPadding;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kButtonGap, kGap));
    textItem({17, inkColor, 0, true}, title, width);
    textItem({13, mutedColor, 0, false}, message, width);

    std::optional<std::size_t> answer;
    float row = 0;
    for (const std::string& label : buttons)
        row += actionButtonWidth(label, nullptr);
    row += kButtonGap * static_cast<float>(last);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    float x = top.x + std::max(0.0f, width - row);
    for (int i = 0; i <= last; ++i) {
        const std::string& label = buttons[static_cast<std::size_t>(i)];
        ImGui::SetCursorScreenPos(ImVec2(x, top.y));
        if (actionButton(label, nullptr, i == last, false))
            answer = static_cast<std::size_t>(i);
        if (i == focus) {
            const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - kFocusRing, min.y - kFocusRing),
                                                ImVec2(max.x + kFocusRing, max.y + kFocusRing),
                                                ImGui::GetColorU32(installedTheme().focus),
                                                installedTheme().cornerRadius + 2, 0, kFocusRing);
        }
        x += actionButtonWidth(label, nullptr) + kButtonGap;
    }
    ImGui::PopStyleVar();
    // A click in the same frame wins over the keys.
    if (!answer && (keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter) ||
                    keyPressed(ImGuiKey_Space)))
        answer = static_cast<std::size_t>(focus);
    if (answer)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return answer;
}

} // namespace tagwright
