// The keyboard's own order through the controls of one page or dialog. The toolkit's Tab stops at
// text fields alone, and its keyboard navigation would take the arrow keys that the lists use, so
// every control drawn adds itself here, in drawing order, and Tab and Shift+Tab move along the
// controls that were drawn in the frame before (the toolkit's own Tab is cancelled). The control
// that has the focus wears a ring while the keys brought it there; Enter and Space press a button
// that has it; a text field that gets it takes the keyboard.
//
// One order for each page or dialog, held by whoever draws it; all on the UI thread, inside a
// frame.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>
#include <vector>

namespace tagwright::platform {

class FocusOrder {
public:
    enum class Kind {
        Button, // pressed by Enter and Space
        Field,  // a text field: its ID is the toolkit's, and it takes the keyboard
        Choice, // a select or combobox: it opens on its own keys
    };

    // Starts the frame's stops, once per frame before any is added. While `keys`, this order
    // holds the keyboard: Tab and Shift+Tab move along the stops of the frame before, and a click
    // of the pointer hides the ring.
    void beginFrame(bool keys);
    // Adds the control just drawn, `id` at `rect`, as the next stop, and draws the ring on it
    // when the keys brought the focus there. Answers whether Enter or Space pressed it (a button
    // that holds the focus, while this order holds the keyboard and no field has it).
    bool add(ImGuiID id, const ImRect& rect, Kind kind, bool disabled, float rounding);

    // Whether this order holds the keyboard in this frame.
    bool keys() const { return m_keys; }
    bool focused(ImGuiID id) const { return id != 0 && id == m_focus; }
    // Whether `id` wears the ring (it has the focus, which the keys brought there).
    bool ringOn(ImGuiID id) const { return m_keys && m_ring && focused(id); }
    // Whether the focus is on a select or combobox (which takes the arrow keys).
    bool onChoice() const;
    ImGuiID focus() const { return m_focus; }
    // Gives the stop `id` the focus (a field takes the keyboard); `ring` shows it.
    void focusOn(ImGuiID id, Kind kind, bool ring);
    // Gives the focus to the first field, select or combobox of the frame before, or to nothing.
    void focusFirstField();
    // The focus comes back to this order: a field that had it takes the keyboard again.
    void resume();

    // Enter was used by a control in this frame (a button pressed, a list opened or chosen from).
    void takeEnter() { m_enterTaken = true; }
    bool enterTaken() const { return m_enterTaken; }

    // The ring's colour and width.
    ImVec4 ringColour = ImVec4(0.145f, 0.388f, 0.922f, 1);
    static constexpr float kRing = 2;

private:
    struct Stop {
        ImGuiID id = 0;
        Kind kind = Kind::Button;
        bool disabled = false;
    };
    void move(int direction);
    const Stop* find(ImGuiID id) const;

    void activate(ImGuiID id, ImGuiActivateFlags flags);
    void carryTyping();

    std::vector<Stop> m_last, m_stops; // the frame before's stops, and this frame's
    // A field given the keyboard takes it in the next frame, and ignores the text typed in that
    // frame: that text is kept and typed again in the frame after.
    ImGuiID m_activating = 0;
    int m_activatingFrame = -1;
    ImVector<ImWchar> m_carried;
    ImGuiID m_focus = 0;
    bool m_ring = false;
    bool m_keys = false;
    bool m_enterTaken = false;
};

// Whether Enter (either one) was pressed in this frame; `repeat` counts held repeats too.
bool enterPressed();
// Whether `key` of the toolkit's map was pressed in this frame.
bool keyPressed(ImGuiKey key, bool repeat = false);
// Whether a text field has the keyboard.
bool fieldActive();
// Cancels the toolkit's own Tab in this frame (it would move to the next text field as well).
void cancelToolkitTab();

} // namespace tagwright::platform
