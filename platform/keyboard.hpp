// The keyboard and the mouse buttons as the window's widgets meet them, in place of the toolkit
// backend's own key, character and mouse button callbacks:
// - key, character and mouse button events reach the toolkit in their order, as many per frame as
//   keep that order: the toolkit reads keys and buttons as states once per frame and takes typed
//   text before keys, so a frame takes no second change of a key it reads, no such key after
//   typed text, no modifier let go after a key, and a button change only after what came before
//   it was seen. A chord typed quickly, or while a frame took long, would otherwise be lost or
//   taken apart, and a click would overtake the text typed before it. Keys the toolkit does not
//   read (letters without Control, digits) go along with the text they type, so a word typed
//   quickly takes a frame or two, not several per letter;
// - while events wait, the pointer is where it was when the last event taken arrived, so a
//   click lands where it was made;
// - Cut and Copy act on the selection: with nothing selected they do nothing, as in a desktop
//   field (the toolkit's single-line field would take its whole text);
// - the Edit menu's commands are replayed as their key chords into the text field that had the
//   keyboard before the menu took it: the field gets the keyboard back with its caret and
//   selection and takes its text afresh from its owner, the chord is pressed for one frame and
//   released in the next, so no key is left pressed for the field; keys typed meanwhile follow.
// All on the UI thread.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <imgui.h>
#include <optional>

struct ImGuiWindow;

namespace tagwright::platform {

// Whether `window` is the shell's menu bar (the one popup with a menu bar) or a menu opened from
// it.
bool inMenuBar(const ImGuiWindow* window);

// Notes the flags that `field` was just drawn with, for the Edit menu: the toolkit's record of
// the field that has the keyboard never holds its read-only flag (its version rewrites the record's
// flags without it on every frame), so a value drawn read-only would be offered Cut and Paste that
// it ignores. Fields drawn read-only call it right after themselves.
void noteFieldFlags(ImGuiID field, ImGuiInputTextFlags flags);

class Keyboard {
public:
    enum class Command { Undo, Redo, Cut, Copy, Paste, SelectAll };

    // Between the backend's new frame and the toolkit's. Answers whether events wait for a later
    // frame.
    bool beforeFrame();
    // Whether events wait for a frame.
    bool pending() const { return !m_events.empty(); }
    // Whether the frame being drawn took events: what they change is drawn in the frames after
    // it, however long they waited behind others.
    bool took() const { return m_took; }
    // After everything of the frame was drawn, the menu included: notes the text field that has
    // the keyboard, or forgets it when something other than the menu took the keyboard.
    void afterFrame(bool menuShown);

    // Whether a command of the Edit menu can act on the remembered text field.
    bool available(Command command) const;
    // Starts `command`; it takes the next three frames.
    void run(Command command);
    // Gives the remembered text field the keyboard back, as when a menu is left with the keys.
    void restoreFocus();

    // The window system's events, in their order, from the window's key and character
    // callbacks, which take the place of the backend's.
    void keyEvent(int key, int action);
    void charEvent(unsigned int codepoint);
    void buttonEvent(int button, int action);
    // Where the pointer moved, in the window's coordinates.
    void pointerEvent(ImVec2 at) { m_pointer = at; }
    // Called with each key event as it is taken, in its order, before the toolkit sees it (the
    // window's own keys: the menu, quitting); answering true keeps it from the toolkit.
    void onKey(std::function<bool(int key, bool down)> handler) { m_onKey = std::move(handler); }
    // Whether a Control key is down, as the events taken so far left it.
    bool ctrlDown() const;

private:
    enum class Stage { None, Activate, Press, Release };
    enum class Kind { Key, Char, Button };
    struct Event {
        Kind kind = Kind::Key;
        int key = -1; // the key or the mouse button
        bool down = false;
        unsigned int codepoint = 0;
        std::optional<ImVec2> pointer; // where the pointer was when the event arrived
    };

    void push(Event e);
    bool readByToolkit(int key) const;
    void applyEvents();
    void stepCommand();
    void ignoreEmptyCutAndCopy();

    std::function<bool(int, bool)> m_onKey;
    std::deque<Event> m_events;
    std::array<bool, 512> m_down{};   // the keys as the events left them
    std::array<bool, 512> m_hidden{}; // down, but not shown to the toolkit until let go
    std::array<bool, ImGuiMouseButton_COUNT> m_buttons{}; // as the events left them
    std::optional<ImVec2> m_pointer;                      // as the last move left it
    std::optional<ImVec2> m_heldPointer; // shown while events wait: that of the last one taken
    ImGuiID m_field = 0;                 // the remembered text field, 0 for none
    Stage m_stage = Stage::None;
    int m_commandKey = -1;
    bool m_took = false; // the frame being drawn took events
};

} // namespace tagwright::platform
