#include "file_dialogs.hpp"

#include "focus_order.hpp"
#include "fonts.hpp"
#include "redraw.hpp"
#include "ui_queue.hpp"
#include "user_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <future>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace tagwright::platform {

namespace fs = std::filesystem;

namespace {

constexpr float kWidth = 680, kPadding = 22, kListHeight = 300, kRowHeight = 20;
constexpr float kTitleSize = 18, kTextSize = 13, kNameSize = 14;
constexpr const char* kClosed = "窗口已关闭，文件窗口无法给出选择";
constexpr const char* kOnUiThread = "文件窗口只能从后台任务打开";

// ---- Paths ---------------------------------------------------------------------------------

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute path without repeated separators, "." and ".." (resolved as written) or a
// separator at the end.
std::string clean(const std::string& absolute) {
    std::string out = fs::path(absolute).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out.empty() ? "/" : out;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "/" : parent;
}

std::string nameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

// What the user typed as an absolute, clean path: "~" forms in the home folder, relative
// paths in the folder shown.
std::string resolved(const std::string& typed, const std::string& shown) {
    std::string path = typed;
    if (typed == "~" || typed.rfind("~/", 0) == 0) {
        const FolderAnswer home = userHomeFolder();
        if (home.error.empty())
            path = home.folder + typed.substr(1);
    }
    if (path.empty() || path.front() != '/')
        path = joined(shown, path);
    return clean(path);
}

// Why `name` cannot name a new folder or file in the folder shown; empty when it can.
std::string nameProblem(const std::string& name) {
    if (name.empty())
        return "请输入名称";
    if (name == "." || name == "..")
        return "名称不能是“.”或“..”";
    if (name.find('/') != std::string::npos)
        return "名称不能包含“/”";
    if (name.size() > 255)
        return "名称太长";
    return {};
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- Fonts ---------------------------------------------------------------------------------

// The font of the running shell that holds every character of `text` (any name a folder may
// hold), or the toolkit's own; pushed for the life of the value.
class FontFor {
public:
    FontFor(float size, std::string_view text, bool typed = false) {
        if (const FontLibrary* fonts = activeFonts()) {
            const FontLibrary::Choice c = typed ? fonts->pickFull(size) : fonts->pick(size, text);
            m_font = c.font;
        }
        if (m_font)
            ImGui::PushFont(m_font);
    }
    ~FontFor() {
        if (m_font)
            ImGui::PopFont();
    }
    FontFor(const FontFor&) = delete;
    FontFor& operator=(const FontFor&) = delete;

private:
    ImFont* m_font = nullptr;
};

ImVec4 rgb(unsigned hex) {
    return ImVec4(static_cast<float>((hex >> 16) & 0xFF) / 255.0f,
                  static_cast<float>((hex >> 8) & 0xFF) / 255.0f,
                  static_cast<float>(hex & 0xFF) / 255.0f, 1);
}

ImVec4 noteColour() {
    return rgb(0xc8291f);
}

// The dialog's own look: the content may have styled the toolkit's widgets for drawing of its
// own (frameless buttons and fields), which would leave a dialog of plain widgets without
// visible controls.
class DialogStyle {
public:
    DialogStyle() {
        const std::pair<ImGuiCol, unsigned> colours[] = {
            {ImGuiCol_Text, 0x1f2a3d},           {ImGuiCol_TextDisabled, 0x6b7a90},
            {ImGuiCol_PopupBg, 0xffffff},        {ImGuiCol_ChildBg, 0xffffff},
            {ImGuiCol_Border, 0xd6dde8},         {ImGuiCol_FrameBg, 0xffffff},
            {ImGuiCol_FrameBgHovered, 0xf7f9fc}, {ImGuiCol_FrameBgActive, 0xffffff},
            {ImGuiCol_Button, 0xeef2f7},         {ImGuiCol_ButtonHovered, 0xe2e8f0},
            {ImGuiCol_ButtonActive, 0xd3dbe6},   {ImGuiCol_Header, 0xdce8fb},
            {ImGuiCol_HeaderHovered, 0xeaf1fc},  {ImGuiCol_HeaderActive, 0xcfe0fa},
            {ImGuiCol_CheckMark, 0x3974de},      {ImGuiCol_TextSelectedBg, 0xc7dafa},
        };
        for (const auto& [slot, hex] : colours)
            ImGui::PushStyleColor(slot, rgb(hex));
        m_colours = static_cast<int>(std::size(colours));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 7));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 10));
        ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
        m_vars = 10;
    }
    ~DialogStyle() {
        ImGui::PopStyleVar(m_vars);
        ImGui::PopStyleColor(m_colours);
    }
    DialogStyle(const DialogStyle&) = delete;
    DialogStyle& operator=(const DialogStyle&) = delete;

private:
    int m_colours = 0;
    int m_vars = 0;
};

// The button that answers, in the accent colour.
bool primaryButton(const char* label) {
    ImGui::PushStyleColor(ImGuiCol_Button, rgb(0x3974de));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0x2f66cc));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(0x2857ad));
    ImGui::PushStyleColor(ImGuiCol_Border, rgb(0x3974de));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(0xffffff));
    const bool pressed = ImGui::Button(label);
    ImGui::PopStyleColor(5);
    return pressed;
}

} // namespace

// ---- One dialog ----------------------------------------------------------------------------

struct FileDialogs::Dialog {
    struct Entry {
        std::string name;
        bool folder = false;
        bool hidden = false;
        bool chosen = false;
    };

    // What was asked.
    bool save = false;
    std::string title, purpose, defaultPath, buttonLabel, message, nameFieldLabel;
    std::vector<FileFilter> filters;
    bool folders = false, multiple = false, createFolders = false;
    std::function<void(DialogAnswer)> answer;

    // What the user did so far.
    bool started = false;
    bool focusName = false;
    bool focusPath = false;      // the path field takes the keyboard in the next frame
    bool focusNewFolder = false; // the new folder's name field does
    FocusOrder order;            // path field, list, options, name, cancel, confirm, up, home
    bool showHidden = false;
    std::size_t filter = 0;
    std::string folder;    // the folder shown, absolute and clean
    std::string pathField; // differs from `folder` while the user types another place
    std::string nameField; // the save dialog's file name
    std::string note;      // why the last action did nothing
    std::string listError; // why the folder could not be listed
    std::vector<Entry> entries;
    std::ptrdiff_t anchor = -1;
    bool creating = false;
    std::string newFolder;
    std::optional<DialogAnswer> outcome;

    bool shown(const Entry& e) const {
        if (e.hidden && !showHidden)
            return false;
        if (e.folder || filters.empty() || filter >= filters.size())
            return true;
        const auto dot = e.name.find_last_of('.');
        const std::string extension =
            dot == std::string::npos || dot == 0 ? std::string() : lowered(e.name.substr(dot + 1));
        for (const std::string& wanted : filters[filter].extensions)
            if (wanted == "*" || lowered(wanted) == extension)
                return true;
        return false;
    }
    // Whether the entry can be part of the answer.
    bool answerable(const Entry& e) const { return !save && e.folder == folders; }

    void list() {
        entries.clear();
        listError.clear();
        anchor = -1;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            listError = "无法读取文件夹：" + ec.message();
            return;
        }
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                listError = "文件夹未能完整读取：" + ec.message();
                break;
            }
            Entry e;
            e.name = it->path().filename().string();
            std::error_code kind;
            e.folder = it->is_directory(kind); // a link to a folder is a folder
            e.hidden = !e.name.empty() && e.name.front() == '.';
            entries.push_back(std::move(e));
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.folder != b.folder)
                return a.folder;
            const std::string la = lowered(a.name), lb = lowered(b.name);
            return la != lb ? la < lb : a.name < b.name;
        });
    }

    // Shows `path` when it is a folder; else says why not and changes nothing.
    bool go(const std::string& path) {
        if (!isFolder(path)) {
            struct stat st {};
            note = (::stat(path.c_str(), &st) == 0 ? "不是文件夹：" : "文件夹不存在：") + path;
            return false;
        }
        folder = clean(path);
        pathField = folder;
        note.clear();
        creating = false;
        list();
        return true;
    }

    void choose(const std::string& name) {
        for (Entry& e : entries) {
            e.chosen = e.name == name && answerable(e);
            if (e.chosen && e.hidden)
                showHidden = true; // what was asked for is shown
        }
    }

    // The place typed in the path field: a folder is shown; a file is shown in its folder,
    // chosen (or, saving, its name proposed). This only ever moves: it answers nothing, and a
    // place that does not exist is said so while the folder shown stays.
    bool goTyped() {
        const std::string path = resolved(pathField, folder);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            note = (folders ? "文件夹不存在：" : "路径不存在：") + path;
            return false;
        }
        if (S_ISDIR(st.st_mode))
            return go(path);
        if (folders) {
            note = "不是文件夹：" + path;
            return false;
        }
        if (!go(parentOf(path)))
            return false;
        if (save)
            nameField = nameOf(path);
        else
            choose(nameOf(path));
        return true;
    }

    void click(std::size_t i, bool ctrl, bool shift) {
        Entry& e = entries[i];
        if (save) {
            if (!e.folder)
                nameField = e.name;
            return;
        }
        if (!answerable(e))
            return;
        if (multiple && ctrl) {
            e.chosen = !e.chosen;
            anchor = static_cast<std::ptrdiff_t>(i);
            return;
        }
        if (multiple && shift && anchor >= 0) {
            const auto from = std::min<std::size_t>(static_cast<std::size_t>(anchor), i);
            const auto to = std::max<std::size_t>(static_cast<std::size_t>(anchor), i);
            for (std::size_t k = 0; k < entries.size(); ++k)
                entries[k].chosen =
                    k >= from && k <= to && answerable(entries[k]) && shown(entries[k]);
            return;
        }
        for (Entry& other : entries)
            other.chosen = false;
        e.chosen = true;
        anchor = static_cast<std::ptrdiff_t>(i);
    }

    void doubleClick(std::size_t i) {
        const Entry& e = entries[i];
        if (e.folder) {
            go(joined(folder, e.name));
        } else if (save) {
            nameField = e.name;
        } else if (!folders) {
            outcome = DialogAnswer{{joined(folder, e.name)}, {}};
        }
    }

    std::vector<std::string> chosenPaths() const {
        std::vector<std::string> paths;
        for (const Entry& e : entries)
            if (e.chosen && shown(e) && answerable(e))
                paths.push_back(joined(folder, e.name));
        return paths;
    }

    bool typing() const { return pathField != folder; }

    std::string confirmLabel() const {
        return !buttonLabel.empty() ? buttonLabel : save ? "保存" : "打开";
    }

    bool canConfirm() const {
        if (typing())
            return true; // the typed place is tried first
        if (save)
            return !nameField.empty();
        return folders || !chosenPaths().empty();
    }

    void confirm() {
        if (typing()) {
            // What the path field holds is what the user means, never the folder shown before.
            if (!goTyped())
                return;
            if (!save && !folders && chosenPaths().empty())
                return; // a folder to choose files in
        }
        if (!isFolder(folder)) {
            note = "文件夹不存在：" + folder;
            return;
        }
        if (save) {
            if (const std::string problem = nameProblem(nameField); !problem.empty()) {
                note = problem;
                return;
            }
            outcome = DialogAnswer{{joined(folder, nameField)}, {}};
            return;
        }
        std::vector<std::string> paths = chosenPaths();
        if (paths.empty() && folders)
            paths.push_back(folder);
        if (paths.empty())
            return;
        if (!multiple)
            paths.resize(1);
        outcome = DialogAnswer{std::move(paths), {}};
    }

    void createFolder() {
        if (const std::string problem = nameProblem(newFolder); !problem.empty()) {
            note = problem;
            return;
        }
        const std::string path = joined(folder, newFolder);
        // Folders that the application creates are the user's alone.
        if (::mkdir(path.c_str(), 0700) != 0) {
            note = errno == EEXIST ? "已有同名的文件或文件夹：" + newFolder
                                   : "无法新建文件夹：" + std::string(std::strerror(errno));
            return;
        }
        newFolder.clear();
        go(path);
    }

    void begin(const std::string& lastFolder) {
        started = true;
        std::string start, name, startNote;
        if (!defaultPath.empty()) {
            const FolderAnswer home = userHomeFolder();
            const std::string path = resolved(defaultPath, home.error.empty() ? home.folder : "/");
            if (isFolder(path)) {
                start = path;
            } else {
                start = parentOf(path);
                name = nameOf(path);
                if (!isFolder(start)) {
                    startNote = "文件夹不存在：" + start;
                    start.clear();
                }
            }
        }
        if (start.empty() && !lastFolder.empty() && isFolder(lastFolder))
            start = lastFolder;
        if (start.empty()) {
            const FolderAnswer home = userHomeFolder();
            start = home.error.empty() && isFolder(home.folder) ? home.folder : "/";
        }
        go(start);
        note = startNote;
        if (save) {
            nameField = name;
            focusName = true;
        } else {
            focusPath = true;
            if (!name.empty())
                choose(name);
        }
    }

    // The keys move the list's cursor (the anchor) to the entry `i`: chosen where it can be part
    // of the answer, its name proposed where a file is saved.
    void moveCursor(std::size_t i) {
        if (!save && answerable(entries[i])) {
            click(i, false, false);
            return;
        }
        for (Entry& e : entries)
            e.chosen = false;
        anchor = static_cast<std::ptrdiff_t>(i);
        if (save && !entries[i].folder)
            nameField = entries[i].name;
    }

    // Enter on the list: the entry under the cursor is opened (a folder) or answers (a file);
    // answers whether there was one.
    bool openCursor(const std::vector<std::size_t>& rows) {
        if (anchor < 0 ||
            std::find(rows.begin(), rows.end(), static_cast<std::size_t>(anchor)) == rows.end())
            return false;
        const Entry& e = entries[static_cast<std::size_t>(anchor)];
        if (e.folder)
            go(joined(folder, e.name));
        else if (save || !folders)
            confirm();
        return true;
    }

    void draw();
};

void FileDialogs::Dialog::draw() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float inner = kWidth - 2 * kPadding;
    // The dialog is above everything: it holds the keyboard.
    order.beginFrame(true);
    // Escape ends the new folder's name while one is typed, and else cancels, as a system
    // dialog does; a list of the dialog open above it takes the key itself.
    bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) &&
                  GImGui->OpenPopupStack.Size <= GImGui->BeginPopupStack.Size;
    if (escape && creating) {
        creating = false;
        escape = false;
    }

    {
        FontFor font(kTitleSize, title);
        ImGui::TextUnformatted(title.c_str());
    }
    if (!message.empty()) {
        FontFor font(kTextSize, message);
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
        ImGui::TextUnformatted(message.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    ImGui::Spacing();

    // Where: up, home, and the path field, which Enter only ever moves to. Up and home come
    // last in the keyboard's order, after the buttons that answer.
    const auto lastItem = [] {
        return std::pair(ImGui::GetItemID(),
                         ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    };
    const bool atRoot = folder == "/";
    ImGui::BeginDisabled(atRoot);
    const bool upClicked = ImGui::Button("上一级");
    const auto up = lastItem();
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool homeClicked = ImGui::Button("主目录");
    const auto home = lastItem();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    {
        FontFor font(kNameSize, pathField, true);
        if (ImGui::InputText("##path", &pathField, ImGuiInputTextFlags_EnterReturnsTrue)) {
            order.takeEnter();
            goTyped();
            // The field keeps the keyboard, as a location field does, so what is typed next goes
            // on in it (a relative name goes into the folder now shown); the toolkit's field
            // lets go of it on Enter.
            GImGui->NavNextActivateId = ImGui::GetItemID();
            GImGui->NavNextActivateFlags =
                ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
        }
        const auto [pathId, pathRect] = lastItem();
        order.add(pathId, pathRect, FocusOrder::Kind::Field, false, style.FrameRounding);
        if (focusPath) {
            focusPath = false;
            order.focusOn(pathId, FocusOrder::Kind::Field, true);
        }
    }
    if (!note.empty()) {
        FontFor font(kTextSize, note);
        ImGui::PushStyleColor(ImGuiCol_Text, noteColour());
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
        ImGui::TextUnformatted(note.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }

    // The folder's entries: folders first, each ending in "/". In focus, Up and Down move its
    // cursor over the entries that can be chosen or opened.
    std::optional<std::size_t> clicked, doubleClicked;
    std::vector<std::size_t> rows, reachable;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (shown(entries[i])) {
            rows.push_back(i);
            if (save || entries[i].folder || !folders)
                reachable.push_back(i);
        }
    const ImGuiID listId = ImGui::GetID("entries");
    const bool listKeys = order.keys() && order.focused(listId) && !fieldActive();
    std::optional<std::size_t> reveal;
    if (const int step = !listKeys                              ? 0
                         : keyPressed(ImGuiKey_UpArrow, true)   ? -1
                         : keyPressed(ImGuiKey_DownArrow, true) ? 1
                                                                : 0;
        step != 0 && !reachable.empty()) {
        const auto at = std::find(reachable.begin(), reachable.end(),
                                  static_cast<std::size_t>(std::max<std::ptrdiff_t>(anchor, 0)));
        std::ptrdiff_t next = step > 0 ? 0 : static_cast<std::ptrdiff_t>(reachable.size()) - 1;
        if (anchor >= 0 && at != reachable.end())
            next = std::clamp<std::ptrdiff_t>(at - reachable.begin() + step, 0,
                                              static_cast<std::ptrdiff_t>(reachable.size()) - 1);
        moveCursor(reachable[static_cast<std::size_t>(next)]);
        reveal = reachable[static_cast<std::size_t>(next)];
    }
    ImGui::BeginChild("entries", ImVec2(inner, kListHeight), true);
    if (!listError.empty()) {
        FontFor font(kTextSize, listError);
        ImGui::PushStyleColor(ImGuiCol_Text, noteColour());
        ImGui::TextWrapped("%s", listError.c_str());
        ImGui::PopStyleColor();
    }
    const float rowStep = kRowHeight + style.ItemSpacing.y;
    if (reveal) {
        // Just enough to show the cursor's row.
        const auto r = std::find(rows.begin(), rows.end(), *reveal) - rows.begin();
        const float top = ImGui::GetCursorScreenPos().y + static_cast<float>(r) * rowStep;
        const float x = ImGui::GetCursorScreenPos().x;
        ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(x, top, x + 1, top + kRowHeight),
                            ImGuiScrollFlags_KeepVisibleEdgeY);
        requestRedraw(2);
    }
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), kRowHeight + style.ItemSpacing.y);
    while (clipper.Step())
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            const std::size_t i = rows[static_cast<std::size_t>(r)];
            const Entry& e = entries[i];
            const std::string text = e.folder ? e.name + "/" : e.name;
            ImGuiSelectableFlags flags = ImGuiSelectableFlags_AllowDoubleClick;
            if (!save && !e.folder && folders)
                flags |= ImGuiSelectableFlags_Disabled; // files only show where folders are chosen
            ImGui::PushID(static_cast<int>(i));
            FontFor font(kNameSize, text);
            if (ImGui::Selectable((text + "###entry").c_str(), e.chosen, flags,
                                  ImVec2(0, kRowHeight))) {
                if (ImGui::IsMouseDoubleClicked(0))
                    doubleClicked = i;
                else
                    clicked = i;
            }
            if (order.keys() && order.focused(listId) && static_cast<std::ptrdiff_t>(i) == anchor)
                ImGui::GetWindowDrawList()->AddRect(
                    ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                    ImGui::GetColorU32(order.ringColour), 4, 0, 1.5f);
            ImGui::PopID();
        }
    ImGui::EndChild();
    if (order.add(listId, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                  FocusOrder::Kind::Button, false, 8) &&
        !openCursor(rows) && enterPressed() && canConfirm())
        confirm(); // Enter on the list without a cursor answers as the dialog's button does
    if (clicked || doubleClicked)
        order.focusOn(listId, FocusOrder::Kind::Button, false);
    if (clicked)
        click(*clicked, ImGui::GetIO().KeyCtrl, ImGui::GetIO().KeyShift);
    if (doubleClicked)
        doubleClick(*doubleClicked);

    // How the folder is shown, and a new folder where the caller allows one.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
    bool hiddenFlipped = ImGui::Checkbox("显示隐藏文件", &showHidden);
    ImGui::PopStyleVar();
    if (const auto [id, rect] = lastItem();
        order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding)) {
        showHidden = !showHidden;
        hiddenFlipped = true;
    }
    if (hiddenFlipped)
        for (Entry& e : entries)
            e.chosen = e.chosen && shown(e);
    if (!filters.empty() && !save) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(220);
        std::optional<std::size_t> picked;
        if (ImGui::BeginCombo("##filter", filters[filter].name.c_str())) {
            for (std::size_t f = 0; f < filters.size(); ++f)
                if (ImGui::Selectable(filters[f].name.c_str(), f == filter))
                    picked = f;
            ImGui::EndCombo();
        }
        // By the keys, Enter or Space takes the next choice.
        if (const auto [id, rect] = lastItem();
            order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding))
            picked = (filter + 1) % filters.size();
        if (picked) {
            filter = *picked;
            for (Entry& e : entries)
                e.chosen = e.chosen && shown(e);
        }
    }
    if (createFolders) {
        ImGui::SameLine();
        bool startNew = ImGui::Button("新建文件夹");
        if (const auto [id, rect] = lastItem();
            order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding))
            startNew = true;
        if (startNew) {
            // The name is typed next, however the button was pressed: a click too gives the
            // name's field the keyboard, or the typing would be lost and Enter press the button
            // again.
            focusNewFolder = true;
            creating = true;
            newFolder.clear();
            note.clear();
        }
    }
    if (creating) {
        ImGui::SetNextItemWidth(inner - 160);
        bool create = false;
        {
            FontFor font(kNameSize, newFolder, true);
            create = ImGui::InputTextWithHint("##new-folder", "新文件夹名称", &newFolder,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
        }
        if (create)
            order.takeEnter();
        if (const auto [id, rect] = lastItem(); true) {
            order.add(id, rect, FocusOrder::Kind::Field, false, style.FrameRounding);
            if (focusNewFolder) {
                focusNewFolder = false;
                order.focusOn(id, FocusOrder::Kind::Field, true);
            }
        }
        ImGui::SameLine();
        create |= ImGui::Button("创建");
        if (const auto [id, rect] = lastItem();
            order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding))
            create = true;
        ImGui::SameLine();
        bool stop = ImGui::Button("取消##new-folder");
        if (const auto [id, rect] = lastItem();
            order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding))
            stop = true;
        if (stop)
            creating = false;
        if (create)
            createFolder();
    }
    if (save) {
        const std::string label = nameFieldLabel.empty() ? "文件名" : nameFieldLabel;
        {
            FontFor font(kTextSize, label);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(label.c_str());
        }
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        FontFor font(kNameSize, nameField, true);
        if (ImGui::InputText("##name", &nameField, ImGuiInputTextFlags_EnterReturnsTrue)) {
            order.takeEnter();
            confirm();
        }
        const auto [id, rect] = lastItem();
        order.add(id, rect, FocusOrder::Kind::Field, false, style.FrameRounding);
        if (focusName) {
            // Given the keyboard as the open dialog's path field is, wearing the ring.
            focusName = false;
            order.focusOn(id, FocusOrder::Kind::Field, true);
        }
    }

    // Cancel and confirm, at the end of the last row.
    ImGui::Spacing();
    const std::string confirmLabel = this->confirmLabel();
    const float buttons = ImGui::CalcTextSize("取消").x +
                          ImGui::CalcTextSize(confirmLabel.c_str()).x + 4 * style.FramePadding.x +
                          style.ItemSpacing.x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, inner - buttons));
    bool cancel = ImGui::Button("取消") || escape;
    if (const auto [id, rect] = lastItem();
        order.add(id, rect, FocusOrder::Kind::Button, false, style.FrameRounding))
        cancel = true;
    if (cancel)
        outcome = DialogAnswer{};
    ImGui::SameLine();
    const bool confirmable = canConfirm();
    ImGui::BeginDisabled(!confirmable);
    bool confirming = primaryButton(confirmLabel.c_str());
    if (const auto [id, rect] = lastItem();
        order.add(id, rect, FocusOrder::Kind::Button, !confirmable, style.FrameRounding))
        confirming = true;
    ImGui::EndDisabled();

    // Last in the keyboard's order: up and home.
    bool goUp = upClicked, goHome = homeClicked;
    if (order.add(up.first, up.second, FocusOrder::Kind::Button, atRoot, style.FrameRounding))
        goUp = true;
    if (order.add(home.first, home.second, FocusOrder::Kind::Button, false, style.FrameRounding))
        goHome = true;
    if (outcome)
        return;
    // Enter that nothing of the dialog used answers, as its button does.
    const bool listAbove = GImGui->OpenPopupStack.Size > GImGui->BeginPopupStack.Size;
    if (!order.enterTaken() && enterPressed() && !listAbove && confirmable)
        confirming = true;
    if (confirming) {
        confirm();
    } else if (goUp && !atRoot) {
        go(parentOf(folder));
    } else if (goHome) {
        const FolderAnswer homeFolder = userHomeFolder();
        if (homeFolder.error.empty())
            go(homeFolder.folder);
        else
            note = homeFolder.error;
    }
}

// ---- The waiting dialogs -------------------------------------------------------------------

FileDialogs::FileDialogs(UiQueue& ui) : m_ui(ui) {}

FileDialogs::~FileDialogs() {
    closeAll();
}

namespace {

std::unique_ptr<FileDialogs::Dialog> openDialog(OpenDialogOptions o) {
    auto d = std::make_unique<FileDialogs::Dialog>();
    d->title = std::move(o.title);
    d->purpose = std::move(o.purpose);
    d->defaultPath = std::move(o.defaultPath);
    d->buttonLabel = std::move(o.buttonLabel);
    d->message = std::move(o.message);
    d->filters = std::move(o.filters);
    d->folders = o.folders;
    d->multiple = o.multiple;
    d->showHidden = o.showHidden;
    d->createFolders = o.createFolders;
    return d;
}

std::unique_ptr<FileDialogs::Dialog> saveDialog(SaveDialogOptions o) {
    auto d = std::make_unique<FileDialogs::Dialog>();
    d->save = true;
    d->title = std::move(o.title);
    d->purpose = std::move(o.purpose);
    d->defaultPath = std::move(o.defaultPath);
    d->buttonLabel = std::move(o.buttonLabel);
    d->message = std::move(o.message);
    d->nameFieldLabel = std::move(o.nameFieldLabel);
    d->filters = std::move(o.filters);
    d->showHidden = o.showHidden;
    d->createFolders = o.createFolders;
    return d;
}

} // namespace

DialogAnswer FileDialogs::showOpen(OpenDialogOptions options) {
    return wait(openDialog(std::move(options)));
}

DialogAnswer FileDialogs::showSave(SaveDialogOptions options) {
    return wait(saveDialog(std::move(options)));
}

void FileDialogs::open(OpenDialogOptions options, std::function<void(DialogAnswer)> answer) {
    auto d = openDialog(std::move(options));
    d->answer = std::move(answer);
    enqueue(std::move(d));
}

void FileDialogs::save(SaveDialogOptions options, std::function<void(DialogAnswer)> answer) {
    auto d = saveDialog(std::move(options));
    d->answer = std::move(answer);
    enqueue(std::move(d));
}

DialogAnswer FileDialogs::wait(std::shared_ptr<Dialog> dialog) {
    if (m_ui.onUiThread())
        return {{}, kOnUiThread}; // it would wait for the very thread that draws it
    std::promise<DialogAnswer> promise;
    auto future = promise.get_future();
    dialog->answer = [kept = std::make_shared<std::promise<DialogAnswer>>(std::move(promise))](
                         DialogAnswer answer) { kept->set_value(std::move(answer)); };
    // Only the posted function holds the promise from here on: when the queue closes before it
    // runs, it is dropped with the promise, and the wait below ends.
    const bool posted = m_ui.post([this, dialog = std::move(dialog)] {
        enqueue(std::make_unique<Dialog>(std::move(*dialog)));
    });
    if (!posted)
        return {{}, kClosed};
    try {
        return future.get();
    } catch (const std::future_error&) {
        return {{}, kClosed};
    }
}

void FileDialogs::enqueue(std::unique_ptr<Dialog> dialog) {
    m_waiting.push_back(std::move(dialog));
    requestRedraw(2);
}

void FileDialogs::finish(Dialog& dialog) {
    m_lastFolders[dialog.purpose] = dialog.folder;
    std::unique_ptr<Dialog> done = std::move(m_waiting.front());
    m_waiting.pop_front();
    if (done->answer)
        done->answer(std::move(*done->outcome));
    requestRedraw(2);
}

std::optional<FileDialogs::Shown> FileDialogs::shown() const {
    if (m_waiting.empty())
        return std::nullopt;
    const Dialog& d = *m_waiting.front();
    Shown s;
    s.title = d.title;
    s.message = d.message;
    s.button = d.confirmLabel();
    s.save = d.save;
    s.folders = d.folders;
    s.multiple = d.multiple;
    s.createFolders = d.createFolders;
    s.folder = d.folder;
    s.pathField = d.pathField;
    s.nameField = d.nameField;
    s.note = d.note;
    for (const Dialog::Entry& e : d.entries)
        if (d.shown(e))
            s.entries.push_back(e.folder ? e.name + "/" : e.name);
    return s;
}

void FileDialogs::closeAll() {
    std::deque<std::unique_ptr<Dialog>> waiting;
    waiting.swap(m_waiting);
    for (auto& d : waiting)
        if (d->answer)
            d->answer(DialogAnswer{{}, kClosed});
}

void FileDialogs::draw() {
    ImGuiContext& g = *GImGui;
    const ImGuiID id = ImGui::GetID(kFileDialogWindow);
    int level = -1;
    for (int i = 0; i < g.OpenPopupStack.Size; ++i)
        if (g.OpenPopupStack[i].PopupId == id) {
            level = i;
            break;
        }
    if (m_waiting.empty()) {
        if (level >= 0) // answered from outside a frame: a modal left open would block input
            ImGui::ClosePopupToLevel(level, false);
        return;
    }
    Dialog& d = *m_waiting.front();
    if (!d.started) {
        const auto last = m_lastFolders.find(d.purpose);
        d.begin(last != m_lastFolders.end() ? last->second : std::string());
    }

    // The content's own modal dialogs are open below this one: stand inside them, as a dialog
    // opened from within the topmost would, so the toolkit keeps ours above them and does not
    // close them for it.
    const int below = level >= 0 ? level : g.OpenPopupStack.Size;
    for (int i = 0; i < below; ++i)
        g.BeginPopupStack.push_back(g.OpenPopupStack[i]);
    if (level < 0)
        ImGui::OpenPopup(kFileDialogWindow);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(kWidth, 0), ImVec2(kWidth, FLT_MAX));
    {
        DialogStyle look;
        if (ImGui::BeginPopupModal(kFileDialogWindow, nullptr,
                                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_AlwaysAutoResize)) {
            d.draw();
            if (d.outcome)
                ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }
    g.BeginPopupStack.shrink(g.BeginPopupStack.Size - below);
    if (d.outcome)
        finish(d);
}

} // namespace tagwright::platform
