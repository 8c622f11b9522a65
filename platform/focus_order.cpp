#include "focus_order.hpp"

#include "redraw.hpp"

namespace tagwright::platform {

bool keyPressed(ImGuiKey key, bool repeat) {
    const int index = ImGui::GetIO().KeyMap[key];
    return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}

bool enterPressed() {
    return keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter);
}

bool fieldActive() {
    const ImGuiContext& g = *GImGui;
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

void cancelToolkitTab() {
    const ImGuiContext& g = *GImGui;
    if ((g.NavMoveSubmitted || g.NavMoveScoringItems) &&
        (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) &&
        !(g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi))
        ImGui::NavMoveRequestCancel();
}

void FocusOrder::activate(ImGuiID id, ImGuiActivateFlags flags) {
    ImGuiContext& g = *GImGui;
    g.NavNextActivateId = id;
    g.NavNextActivateFlags = flags;
    m_activating = id;
    m_activatingFrame = g.FrameCount + 1;
    m_carried.clear();
}

void FocusOrder::carryTyping() {
    ImGuiContext& g = *GImGui;
    if (m_activating == 0)
        return;
    if (g.FrameCount == m_activatingFrame) {
        m_carried.assign(g.IO.InputQueueCharacters.begin(), g.IO.InputQueueCharacters.end());
        return;
    }
    if (g.FrameCount == m_activatingFrame + 1 && g.ActiveId == m_activating && !m_carried.empty()) {
        // Built by pushing, never by copying: the toolkit's vector copies an empty one by a
        // memcpy from a null pointer.
        ImVector<ImWchar> typed;
        for (const ImWchar c : m_carried)
            typed.push_back(c);
        for (const ImWchar c : g.IO.InputQueueCharacters)
            typed.push_back(c);
        g.IO.InputQueueCharacters.swap(typed);
    }
    if (g.FrameCount > m_activatingFrame) {
        m_activating = 0;
        m_carried.clear();
    }
}

void FocusOrder::beginFrame(bool keys) {
    m_last.swap(m_stops);
    m_stops.clear();
    m_enterTaken = false;
    m_keys = keys;
    carryTyping();
    if (!keys)
        return;
    cancelToolkitTab();
    const ImGuiIO& io = ImGui::GetIO();
    for (int button = 0; button < ImGuiMouseButton_COUNT; ++button)
        if (ImGui::IsMouseClicked(button))
            m_ring = false;
    if (keyPressed(ImGuiKey_Tab, true) && !io.KeyCtrl && !io.KeyAlt)
        move(io.KeyShift ? -1 : 1);
}

const FocusOrder::Stop* FocusOrder::find(ImGuiID id) const {
    for (const auto* stops : {&m_stops, &m_last})
        for (const Stop& stop : *stops)
            if (stop.id == id)
                return &stop;
    return nullptr;
}

bool FocusOrder::onChoice() const {
    const Stop* stop = m_focus != 0 ? find(m_focus) : nullptr;
    return stop && stop->kind == Kind::Choice;
}

void FocusOrder::move(int direction) {
    std::vector<const Stop*> open;
    for (const Stop& stop : m_last)
        if (!stop.disabled)
            open.push_back(&stop);
    if (open.empty())
        return;
    const int n = static_cast<int>(open.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (open[static_cast<std::size_t>(i)]->id == m_focus)
            at = i;
    const int next = at < 0 ? (direction > 0 ? 0 : n - 1) : (at + direction + n) % n;
    const Stop& stop = *open[static_cast<std::size_t>(next)];
    focusOn(stop.id, stop.kind, true);
}

void FocusOrder::focusOn(ImGuiID id, Kind kind, bool ring) {
    ImGuiContext& g = *GImGui;
    // The field that had the keyboard lets it go; the text it holds is its owner's already.
    if (fieldActive() && g.ActiveId != id)
        ImGui::ClearActiveID();
    m_focus = id;
    m_ring = ring;
    if (kind == Kind::Field && g.ActiveId != id) // as the toolkit does by keys, all selected
        activate(id, ImGuiActivateFlags_PreferInput);
    requestRedraw(2);
}

void FocusOrder::focusFirstField() {
    for (const Stop& stop : m_last)
        if (!stop.disabled && stop.kind != Kind::Button) {
            focusOn(stop.id, stop.kind, true);
            return;
        }
    m_focus = 0;
    m_ring = false;
}

void FocusOrder::resume() {
    const Stop* stop = m_focus != 0 ? find(m_focus) : nullptr;
    if (!stop || stop->kind != Kind::Field || GImGui->ActiveId == m_focus)
        return;
    activate(m_focus, ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState);
    requestRedraw(2);
}

bool FocusOrder::add(ImGuiID id, const ImRect& rect, Kind kind, bool disabled, float rounding) {
    if (id == 0)
        return false;
    m_stops.push_back({id, kind, disabled});
    const ImGuiContext& g = *GImGui;
    // The pointer moves the focus too, without the ring: a control held or a field typed in.
    if (g.ActiveId == id && m_focus != id) {
        m_focus = id;
        m_ring = false;
    }
    if (!m_keys || !focused(id))
        return false;
    if (m_ring) {
        const float r = kRing;
        ImDrawList* list = ImGui::GetWindowDrawList();
        // The ring lies outside the control: at the edge of the panel it is drawn in (a page's
        // button at its right edge) the panel's clipping would cut it off, so the clipping
        // reaches out as far as the ring does.
        const float out = 2 * r;
        const ImVec2 clipMin = list->GetClipRectMin(), clipMax = list->GetClipRectMax();
        list->PushClipRect(ImVec2(clipMin.x - out, clipMin.y - out),
                           ImVec2(clipMax.x + out, clipMax.y + out));
        list->AddRect(ImVec2(rect.Min.x - r, rect.Min.y - r),
                      ImVec2(rect.Max.x + r, rect.Max.y + r), ImGui::GetColorU32(ringColour),
                      rounding + r, 0, r);
        list->PopClipRect();
    }
    if (kind != Kind::Button || disabled || fieldActive() || m_enterTaken)
        return false;
    if (!enterPressed() && !keyPressed(ImGuiKey_Space))
        return false;
    m_enterTaken = true;
    m_ring = true;
    return true;
}

} // namespace tagwright::platform
