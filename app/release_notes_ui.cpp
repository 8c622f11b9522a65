#include "release_notes_ui.hpp"

#include "controls.hpp"
#include "core/workspace_state.hpp"
#include "keyboard_order.hpp"

#include <algorithm>
#include <cstdint>
#include <imgui.h>
#include <span>

namespace tagwright {

namespace {

constexpr float kKeyScroll = 48; // what Up or Down scrolls the notes: about two lines

} // namespace

std::span<const std::uint8_t> releaseNotesBytes(); // generated from resources/release_notes.md

std::string_view releaseNotes() {
    const auto bytes = releaseNotesBytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<releaseNoteLine> releaseNoteLines(std::string_view notes) {
    std::vector<releaseNoteLine> lines;
    while (true) {
        const std::size_t end = notes.find('\n');
        std::string_view line = trimBlanks(notes.substr(0, end));
        if (!line.empty()) {
            releaseNoteLine shown;
            if (line.front() == '#') {
                line = trimBlanks(line.substr(line.find_first_not_of('#') == std::string_view::npos
                                                  ? line.size()
                                                  : line.find_first_not_of('#')));
                shown.heading = true;
            }
            if (line.starts_with("- "))
                shown.text = "• " + std::string(line.substr(2));
            else
                shown.text = std::string(line);
            lines.push_back(std::move(shown));
        }
        if (end == std::string_view::npos)
            break;
        notes.remove_prefix(end + 1);
    }
    return lines;
}

void releaseNotesDialog(Workspace& w) {
    assertUiThread(w);
    DialogLook look;
    look.width = 650;
    look.padding = 26;
    Dialog dialog("##release-notes", w.releaseNotesOpen, look);
    if (!dialog)
        return;
    const float width = look.width - 2 * look.padding;

    const ImVec2 top = ImGui::GetCursorScreenPos();
    const TextStyle title{22, inkColor, 0, true};
    const float titleHeight = measureText(title, "版本更新说明").y;
    const float header = std::max(titleHeight, 30.0f);
    drawText(ImGui::GetWindowDrawList(), ImVec2(top.x, top.y + (header - titleHeight) / 2), title,
             "版本更新说明");
    ImGui::SetCursorScreenPos(ImVec2(top.x + width - 30, top.y + (header - 30) / 2));
    if (smallIconButton("关闭更新说明", closeIcon, false))
        w.releaseNotesOpen = false;
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, header));

    // The notes have no control to reach by Tab: Up and Down scroll them, for a reader who uses
    // the keys alone (the toolkit keeps the position within the notes).
    if (const int step = keyboardStep(); step != 0) {
        w.releaseNotesScroll.scrollY =
            std::max(0.0f, w.releaseNotesScroll.scrollY + static_cast<float>(step) * kKeyScroll);
    }

    // The reading position lives in the workspace: it survives closing and opening the dialog,
    // and is handed back to the toolkit whenever the two differ.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID mirrored = ImGui::GetID("release-notes-scroll");
    if (storage->GetFloat(mirrored, 0) != w.releaseNotesScroll.scrollY)
        setNextWindowScrollY(w.releaseNotesScroll.scrollY);
    ImGui::BeginChild("更新说明正文", ImVec2(width, 400));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
    const float inner = ImGui::GetContentRegionAvail().x;
    int index = 0;
    for (const auto& line : releaseNoteLines(releaseNotes())) {
        const TextStyle style =
            line.heading ? TextStyle{17, inkColor, 0, true} : TextStyle{14, inkColor, 0, false};
        selectableText(std::to_string(index++), style, line.text, inner);
    }
    ImGui::PopStyleVar();
    const float scrolled = ImGui::GetScrollY();
    ImGui::EndChild();
    w.releaseNotesScroll.scrollY = scrolled;
    storage->SetFloat(mirrored, scrolled);

    textItem({12, mutedColor, 0, false}, "当前版本：0.3.7");
}

} // namespace tagwright
