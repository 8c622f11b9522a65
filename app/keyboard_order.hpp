// The keyboard's way through the workspace. The page and each workspace dialog keep their own
// order of controls (see platform's FocusOrder); the dialog on top holds the keyboard, or else the
// page. A dialog gives its first field the keyboard when it opens, and the page gets its focused
// control back when the dialog closes. Enter that no control used answers the dialog's main
// button; Up and Down go to the one list with a selection of the page or dialog, while no field,
// select or open list holds the keyboard.
//
// The shared controls and the chrome add themselves; a page or dialog asks for its Enter and its
// arrow keys. All on the UI thread, inside a frame.
#pragma once

#include "focus_order.hpp"

#include <imgui.h>

namespace tagwright {

using StopKind = platform::FocusOrder::Kind;

// Begins the keyboard's frame; the root view calls it first (the calls below make sure it ran).
void keyboardFrame();

// Adds the control just drawn (`id` at `rect`) to the order of the page or dialog it is drawn
// in; answers whether the keyboard pressed it (Enter or Space on a button in focus).
bool keyboardStop(ImGuiID id, const ImRect& rect, StopKind kind, bool disabled, float rounding = 8);
// Whether `id` has the focus of the page or dialog that holds the keyboard.
bool keyboardFocused(ImGuiID id);
// Whether `id` wears the focus ring in the page or dialog being drawn.
bool keyboardRing(ImGuiID id);
// The control in focus, or a list, used this frame's Enter; called in the page or dialog itself.
void keyboardTookEnter();
// Whether Enter was pressed for the page or dialog being drawn and nothing in it used it: its
// main button answers.
bool keyboardEnter();
// -1 for Up, +1 for Down, pressed for the page or dialog being drawn while no field, select or
// open list holds the keyboard; else 0.
int keyboardStep();
// A workspace dialog that appears in this frame, called inside it: it takes the keyboard from the
// next frame on, its first field in focus.
void keyboardDialogOpened();

} // namespace tagwright
