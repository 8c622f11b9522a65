// The release notes: a text built into the program, shown in a modal dialog that the top bar's
// button opens. A small line renderer shows headings and list items and nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

struct Workspace;

// The notes as built into the program: UTF-8, lines ending with a line feed.
std::string_view releaseNotes();

// One line as the dialog shows it.
struct releaseNoteLine {
    std::string text;
    bool heading = false; // size 17, weight 600; else the body style, size 14
};

// The lines of a notes text: each line trimmed, blank ones dropped; a line beginning with "#"
// is a heading without its "#"s; a text beginning with "- " begins with "• " instead.
std::vector<releaseNoteLine> releaseNoteLines(std::string_view notes);

// The dialog, bound to `releaseNotesOpen`; drawn every frame, it shows nothing while closed.
void releaseNotesDialog(Workspace& w);

} // namespace tagwright
