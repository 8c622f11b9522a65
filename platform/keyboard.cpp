#include "keyboard.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <imgui_internal.h>
#include <vector>

namespace tagwright::platform {

namespace {

bool validKey(int key) {
    return key >= 0 && key < static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(bool));
}

bool isModifier(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
        return true;
    default:
        return false;
    }
}

int keyOf(Keyboard::Command command) {
    const ImGuiIO& io = ImGui::GetIO();
    switch (command) {
    case Keyboard::Command::Undo:
        return io.KeyMap[ImGuiKey_Z];
    case Keyboard::Command::Redo:
        return io.KeyMap[ImGuiKey_Y];
    case Keyboard::Command::Cut:
        return io.KeyMap[ImGuiKey_X];
    case Keyboard::Command::Copy:
        return io.KeyMap[ImGuiKey_C];
    case Keyboard::Command::Paste:
        return io.KeyMap[ImGuiKey_V];
    case Keyboard::Command::SelectAll:
        return io.KeyMap[ImGuiKey_A];
    }
    return -1;
}

} // namespace

bool inMenuBar(const ImGuiWindow* window) {
    constexpr ImGuiWindowFlags kBar = ImGuiWindowFlags_Popup | ImGuiWindowFlags_MenuBar;
    for (; window; window = window->ParentWindow)
        if ((window->Flags & ImGuiWindowFlags_ChildMenu) || (window->Flags & kBar) == kBar)
            return true;
    return false;
}

void noteFieldFlags(ImGuiID field, ImGuiInputTextFlags flags) {
    ImGuiInputTextState& state = GImGui->InputTextState;
    if (field != 0 && state.ID == field)
        state.Flags = flags;
}

void Keyboard::keyEvent(int key, int action) {
    // The toolkit repeats a held key by itself.
    if (validKey(key) && action != GLFW_REPEAT)
        push({Kind::Key, key, action == GLFW_PRESS, 0, {}});
}

void Keyboard::charEvent(unsigned int codepoint) {
    push({Kind::Char, -1, false, codepoint, {}});
}

void Keyboard::buttonEvent(int button, int action) {
    if (button >= 0 && button < ImGuiMouseButton_COUNT)
        push({Kind::Button, button, action == GLFW_PRESS, 0, {}});
}

void Keyboard::push(Event e) {
    e.pointer = m_pointer;
    m_events.push_back(e);
}

// Whether the toolkit acts on the key: the modifiers and the keys of its key map, of which the
// letters only with Control (or Super) down; any other key only ever types text, which comes as
// characters.
bool Keyboard::readByToolkit(int key) const {
    if (isModifier(key))
        return true;
    const ImGuiIO& io = ImGui::GetIO();
    if (std::find(std::begin(io.KeyMap), std::end(io.KeyMap), key) == std::end(io.KeyMap))
        return false;
    if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z)
        return ctrlDown() || m_down[GLFW_KEY_LEFT_SUPER] || m_down[GLFW_KEY_RIGHT_SUPER];
    return true;
}

void Keyboard::applyEvents() {
    ImGuiIO& io = ImGui::GetIO();
    std::vector<int> changed; // the keys read by the toolkit that changed in this frame
    bool keyChanged = false, typed = false, clicked = false, taken = false;
    std::optional<ImVec2> pointer;
    while (!m_events.empty()) {
        const Event& e = m_events.front();
        if (e.kind == Kind::Char) {
            // The toolkit's field takes typed text before keys, and a click can end the field
            // before it takes its text: text after either waits.
            if (keyChanged || clicked)
                break;
            io.AddInputCharacter(e.codepoint);
            typed = true;
        } else if (e.kind == Kind::Button) {
            // Seen once what came before it was: a click ends the field that takes the text,
            // and acts on what the keys before it made.
            if (keyChanged || typed || clicked)
                break;
            m_buttons[static_cast<std::size_t>(e.key)] = e.down;
            clicked = true;
        } else {
            const bool read = readByToolkit(e.key);
            if (read) {
                const bool shift = e.key == GLFW_KEY_LEFT_SHIFT || e.key == GLFW_KEY_RIGHT_SHIFT;
                const bool again =
                    std::find(changed.begin(), changed.end(), e.key) != changed.end();
                // Shift acts only with keys and clicks, which come after text in a frame of their
                // own: it goes along with text, as capitals are typed.
                if (clicked || (typed && !shift) || (again && (!shift || keyChanged)) ||
                    (isModifier(e.key) && keyChanged))
                    break;
            }
            if (m_onKey && m_onKey(e.key, e.down)) {
                pointer = e.pointer;
                taken = true;
                m_events.pop_front();
                if (m_stage != Stage::None)
                    break; // the field gets the keyboard back before the keys that follow
                continue;
            }
            m_down[static_cast<std::size_t>(e.key)] = e.down;
            if (!e.down)
                m_hidden[static_cast<std::size_t>(e.key)] = false;
            if (read) {
                changed.push_back(e.key);
                keyChanged = keyChanged || !isModifier(e.key);
            }
        }
        pointer = e.pointer;
        taken = true;
        m_events.pop_front();
    }
    m_took = taken;
    // While events wait, or as a click is taken, the pointer is where it was for the last event
    // taken; afterwards where it is.
    if (taken)
        m_heldPointer = (!m_events.empty() || clicked) ? pointer : std::nullopt;
    else if (m_events.empty())
        m_heldPointer.reset();
}

bool Keyboard::beforeFrame() {
    ImGuiIO& io = ImGui::GetIO();
    // Keys typed after a command of the menu reach the field after it.
    m_took = false;
    if (m_stage == Stage::None)
        applyEvents();
    // Also lets go of what the last frame held for a command.
    for (std::size_t k = 0; k < m_down.size(); ++k)
        io.KeysDown[k] = m_down[k] && !m_hidden[k];
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
    for (std::size_t b = 0; b < m_buttons.size(); ++b)
        io.MouseDown[b] = m_buttons[b];
    if (m_heldPointer)
        io.MousePos = *m_heldPointer;
    stepCommand();
    ignoreEmptyCutAndCopy();
    return !m_events.empty();
}

void Keyboard::stepCommand() {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = g.IO;
    switch (m_stage) {
    case Stage::None:
        return;
    case Stage::Activate:
        if (m_field == 0 || g.InputTextState.ID != m_field) {
            m_stage = Stage::None; // the field is gone, or another one took its state
            return;
        }
        if (g.ActiveId != m_field) {
            // As a keyboard user gives it the keyboard: the field takes its text afresh from its
            // owner and keeps its caret and selection.
            g.NavNextActivateId = m_field;
            g.NavNextActivateFlags =
                ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
            m_stage = Stage::Press;
            return;
        }
        [[fallthrough]];
    case Stage::Press:
        if (g.ActiveId != m_field || !validKey(m_commandKey)) {
            m_stage = Stage::None;
            return;
        }
        io.KeysDown[m_commandKey] = true;
        io.KeyCtrl = true;
        io.KeyShift = io.KeyAlt = io.KeySuper = false;
        m_stage = Stage::Release;
        return;
    case Stage::Release: // the keys were set back as the events left them
        m_stage = Stage::None;
        return;
    }
}

void Keyboard::ignoreEmptyCutAndCopy() {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = g.IO;
    if (g.ActiveId == 0 || g.ActiveId != g.InputTextState.ID || g.InputTextState.HasSelection())
        return;
    if (!io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper)
        return;
    for (int key : {io.KeyMap[ImGuiKey_X], io.KeyMap[ImGuiKey_C]})
        if (validKey(key) && io.KeysDown[key] && io.KeysDownDuration[key] < 0) {
            io.KeysDown[key] = false; // until it is let go
            m_hidden[static_cast<std::size_t>(key)] = true;
        }
}

void Keyboard::afterFrame(bool menuShown) {
    const ImGuiContext& g = *GImGui;
    if (m_stage != Stage::None)
        return;
    if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) {
        m_field = g.ActiveId;
        return;
    }
    // The menu takes the keyboard from the field while it is used: a click on the bar leaves
    // nothing active, an item holds it while pressed.
    if (g.ActiveId != 0 ? inMenuBar(g.ActiveIdWindow) : menuShown)
        return;
    m_field = 0;
}

bool Keyboard::available(Command command) const {
    const ImGuiContext& g = *GImGui;
    const ImGuiInputTextState& state = g.InputTextState;
    if (m_field == 0 || state.ID != m_field || m_stage != Stage::None)
        return false;
    const bool readOnly = (state.Flags & ImGuiInputTextFlags_ReadOnly) != 0;
    const bool hidden = (state.Flags & ImGuiInputTextFlags_Password) != 0;
    const bool undoable = !readOnly && (state.Flags & ImGuiInputTextFlags_NoUndoRedo) == 0;
    switch (command) {
    case Command::Undo:
        return undoable && state.GetUndoAvailCount() > 0;
    case Command::Redo:
        return undoable && state.GetRedoAvailCount() > 0;
    case Command::Cut:
        return !readOnly && !hidden && state.HasSelection();
    case Command::Copy:
        return !hidden && state.HasSelection();
    case Command::Paste:
        return !readOnly;
    case Command::SelectAll:
        return state.CurLenW > 0;
    }
    return false;
}

bool Keyboard::ctrlDown() const {
    return m_down[GLFW_KEY_LEFT_CONTROL] || m_down[GLFW_KEY_RIGHT_CONTROL];
}

void Keyboard::restoreFocus() {
    if (m_field == 0 || m_stage != Stage::None)
        return;
    m_commandKey = -1; // activation only
    m_stage = Stage::Activate;
}

void Keyboard::run(Command command) {
    if (!available(command))
        return;
    m_commandKey = keyOf(command);
    m_stage = Stage::Activate;
}

} // namespace tagwright::platform
