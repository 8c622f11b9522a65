// The single-file editor's flow: the rules by which its state (`singleEdit`) moves between its
// modes, the background operations that open and save a file through the engine, and what a
// committed save does to the rest of the workspace. Drawing it is single_file_ui's.
//
// Modes (`SingleFileMode`): closed, editing, the confirmation before changes are thrown away,
// the choice between saving over the file and saving a new file, and saved. Every
// answer of the open, destination and save operations carries the editor's request number from
// when it was asked for and is dropped when the number moved on since.
#pragma once

#include "core/workspace_state.hpp"

#include <string>
#include <vector>

namespace tagwright {

// ---- Operations on the UI thread ----------------------------------------------------------------

// Opens the editor for `path`, unless demonstration data is shown, a job runs, the editor is
// open already, there is no opener or the path is empty.
void beginSingleFileEdit(Workspace& w, const std::string& path);
// The close request: nothing while a save or a job runs; the discard question when a staged or
// typed change would be lost; else the editor closes.
void closeSingleFileEdit(Workspace& w);
// Makes the editable field `tag` the one being edited, with its staged value or its own; not
// while a typed change is unstaged.
void selectSingleFileField(Workspace& w, const std::string& tag);
// Back to the selected field's value as opened, and the field unstaged.
void undoSingleFileField(Workspace& w);
// The engine's judgement of the value typed for the selected field, as the editor shows it while
// it is typed; no field is selected: nothing to refuse.
dicomcore::Status judgeTypedValue(const Workspace& w);
// Stages the typed value of the selected field once the engine accepts it (a value equal to the
// field's own unstages it); a refusal shows in the editor's error.
void stageSingleFileField(Workspace& w);
// From the editor to the save choice; a typed change is staged first, and a refused one keeps
// the editor.
void toSingleFileSaveChoice(Workspace& w);
// From the save choice back to the editor, unless a save runs.
void backToSingleFileEdit(Workspace& w);
// The answer of the discard question: back to the editor, or everything thrown away.
void answerSingleFileDiscard(Workspace& w, bool discard);
// Saves the staged values over the file (`overwrite`) or, after asking for the destination, as a
// new file.
void saveSingleEdits(Workspace& w, bool overwrite);
// What a committed save does to the workspace: the batch preview, result and approval go, the
// files page shows, and after a save over the file the sources are scanned again.
void refreshAfterSingleFileSave(Workspace& w, const dicomcore::SingleFileSaveRequest& request);

// ---- Background operations ----------------------------------------------------------------------

// Opens the file for editing on a background task and answers on the UI thread with the
// engine's snapshot or error, unchanged. Without a window it answers at once, on the caller's
// thread, with "编辑窗口尚未就绪".
void openSingleFileForEditing(
    Workspace& w, const std::string& path,
    std::function<void(std::optional<dicomcore::SingleFileEditSnapshot>, Failure)> answer);
// Saves on a background task and answers on the UI thread with the engine's result and error,
// unchanged. Without a window it answers at once with "保存窗口尚未就绪".
void persistSingleFile(
    Workspace& w, dicomcore::SingleFileSaveRequest request,
    std::function<void(std::optional<dicomcore::SingleFileSaveResult>, Failure)> answer);
// Binds `openSingleFile` and `saveSingleFile` to the two operations above.
void bindSingleFileOperations(Workspace& w);

// The destination the save dialog proposes for a file: beside it, its name's stem followed by
// "-edited" and its extension (the text from the name's last "."), so /study/IM0001.dcm gives
// /study/IM0001-edited.dcm and /study/IM0001 gives /study/IM0001-edited.
std::string proposedSingleFileDestination(const std::string& path);

// The snapshot's fields that the editor's search text finds, in file order.
std::vector<const dicomcore::SingleFileEditField*>
shownSingleFileFields(const singleFileEditState& edit);

} // namespace tagwright
