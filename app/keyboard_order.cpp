#include "keyboard_order.hpp"

#include "theme.hpp"

#include <imgui_internal.h>
#include <unordered_map>
#include <unordered_set>

namespace tagwright {

namespace {

struct KeyboardState {
    const ImGuiContext* context = nullptr;
    int frame = -1;
    ImGuiID holder = 0; // the dialog that holds the keyboard, 0 for the page
    bool ours = true;   // whether the holder is the page or a workspace dialog
    std::unordered_map<ImGuiID, platform::FocusOrder> orders; // by dialog, 0 for the page
    std::unordered_set<ImGuiID> dialogs; // the workspace dialogs, by their window's ID
    std::unordered_set<ImGuiID> opened;  // those that appeared and have not held the keys yet
};

KeyboardState& state() {
    static KeyboardState s;
    return s;
}

// The page or dialog that the current window belongs to: 0 for the page, the dialog's window
// ID, or none for a popup of another kind (a list, an alert with keys of its own, the menu).
bool scopeHere(ImGuiID& scope) {
    const ImGuiWindow* root = ImGui::GetCurrentWindow()->RootWindow;
    if (root->Flags & ImGuiWindowFlags_Modal) {
        scope = root->ID;
        return state().dialogs.count(scope) > 0;
    }
    if (root->Flags & ImGuiWindowFlags_Popup)
        return false;
    scope = 0;
    return true;
}

platform::FocusOrder* orderHere() {
    keyboardFrame();
    ImGuiID scope = 0;
    if (!scopeHere(scope))
        return nullptr;
    auto [it, made] = state().orders.try_emplace(scope);
    if (made)
        it->second.beginFrame(false);
    return &it->second;
}

// Whether a list (a select's or combobox's) is open above the window being drawn.
bool listAbove() {
    const ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size > g.BeginPopupStack.Size;
}

} // namespace

void keyboardFrame() {
    KeyboardState& s = state();
    const ImGuiContext& g = *GImGui;
    if (s.context != &g || g.FrameCount < s.frame)
        s = KeyboardState{};
    s.context = &g;
    if (s.frame == g.FrameCount)
        return;
    s.frame = g.FrameCount;
    platform::cancelToolkitTab();

    const ImGuiWindow* top = ImGui::GetTopMostPopupModal();
    const ImGuiID holder = top ? top->ID : 0;
    const bool ours = !top || s.dialogs.count(holder) > 0;
    const bool changed = holder != s.holder || ours != s.ours;
    s.holder = holder;
    s.ours = ours;
    for (auto& [scope, order] : s.orders)
        order.beginFrame(ours && scope == holder);
    if (!changed || !ours)
        return;
    platform::FocusOrder& order = s.orders[holder];
    if (s.opened.erase(holder) > 0)
        order.focusFirstField();
    else
        order.resume();
}

bool keyboardStop(ImGuiID id, const ImRect& rect, StopKind kind, bool disabled, float rounding) {
    platform::FocusOrder* order = orderHere();
    if (!order)
        return false;
    order->ringColour = installedTheme().focus;
    return order->add(id, rect, kind, disabled, rounding);
}

bool keyboardFocused(ImGuiID id) {
    const platform::FocusOrder* order = orderHere();
    return order && order->keys() && order->focused(id);
}

bool keyboardRing(ImGuiID id) {
    const platform::FocusOrder* order = orderHere();
    return order && order->ringOn(id);
}

void keyboardTookEnter() {
    if (platform::FocusOrder* order = orderHere())
        order->takeEnter();
}

bool keyboardEnter() {
    const platform::FocusOrder* order = orderHere();
    return order && order->keys() && !order->enterTaken() && !listAbove() &&
           platform::enterPressed();
}

int keyboardStep() {
    const platform::FocusOrder* order = orderHere();
    if (!order || !order->keys() || order->onChoice() || platform::fieldActive() || listAbove())
        return 0;
    if (platform::keyPressed(ImGuiKey_UpArrow, true))
        return -1;
    if (platform::keyPressed(ImGuiKey_DownArrow, true))
        return 1;
    return 0;
}

void keyboardDialogOpened() {
    keyboardFrame();
    const ImGuiID id = ImGui::GetCurrentWindow()->RootWindow->ID;
    state().dialogs.insert(id);
    state().opened.insert(id);
}

} // namespace tagwright
