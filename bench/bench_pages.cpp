// What one frame of the window costs on the three pages that list a row per file, change or tag,
// at archive scale: the files page over 100,000 scanned files, the change preview over 100,000
// planned changes, and the output tags page of a batch of 100,000 written files whose chosen file
// holds 100,000 tags. The whole window is drawn (chrome and page) with the program's own fonts in
// a UI context without a renderer, so a frame is the CPU work the UI thread does for it.
//
// For each page: the frame in which its list's records are new (replaced by an equal copy, the
// list state emptied, as a load does), the frame in which a search text is typed (the rows are
// found) and the frame in which it is cleared, each followed by the median and the slowest of
// the frames after it (the default 200). Run by hand, never in CI:
//   bench_pages [--frames N] [--rows N]
#include "chrome.hpp"
#include "core/workspace.hpp"
#include "fonts.hpp"
#include "output_preview_ui.hpp"
#include "theme.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace tagwright {
namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string numbered(const char* format, std::size_t n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

// The tag list of a file with `n` elements, most of them in a sequence's items, some values long.
dicomcore::TagPreview tagList(const std::string& path, std::size_t n) {
    dicomcore::TagPreview tags;
    tags.Path = path;
    tags.FileName = path.substr(path.rfind('/') + 1);
    tags.Rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        dicomcore::TagValue row;
        const auto element = static_cast<unsigned>(0x1000 + i % 0xE000);
        char tag[16];
        std::snprintf(tag, sizeof tag, "%04X%04X", 0x0009u + 2 * static_cast<unsigned>(i / 0xE000),
                      element);
        row.Tag = tag;
        row.Path = i % 5 == 0 ? tag : numbered("00081115[%zu]/", i % 40 + 1) + tag;
        row.Depth = i % 5 == 0 ? 0 : 1;
        row.Keyword = i % 3 == 0 ? "Unknown" : "PrivateCreatorData";
        row.VR = i % 3 == 0 ? "UN" : "LO";
        row.Value = i % 17 == 0 ? numbered("Reconstruction kernel STANDARD, slice 5.0 mm, pitch "
                                           "1.375:1, series %zu of the vendor's protocol",
                                           i)
                                : numbered("Vendor value %zu", i);
        tags.Rows.push_back(std::move(row));
    }
    return tags;
}

// A scan, a preview and a result as the engine would answer them for `n` CT, MR and US files.
void fillWorkspace(Workspace& w, std::size_t n) {
    static const char* const kModalities[] = {"CT", "MR", "US"};
    static const char* const kSeries[] = {"Chest axial 5.0 mm", "Brain T2 FLAIR", "Abdomen"};
    workspaceScan scan;
    scan.ScanID = "bench-scan";
    scan.Sources = {"/archive/studies"};
    scan.Files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workspaceFile f;
        f.ID = numbered("file-%zu", i);
        f.FileName = numbered("IMG-%06zu.dcm", i);
        f.RelativePath = numbered("series-%03zu/", i / 1000) + f.FileName;
        f.Path = "/archive/studies/" + f.RelativePath;
        f.Size = 36 * 1024 + static_cast<std::int64_t>(i % 4096);
        f.Valid = i % 97 != 0;
        f.Status = !f.Valid ? "invalid" : i % 31 == 0 ? "warning" : "valid";
        f.Modality = kModalities[i % 3];
        f.SeriesDescription = kSeries[i % 3];
        f.PatientID = numbered("P-%05zu", i / 200);
        f.PatientName = numbered("DOE^JOHN%zu", i / 200);
        scan.Files.push_back(std::move(f));
    }
    scan.Total = static_cast<std::int64_t>(n);
    scan.Valid = static_cast<std::int64_t>(n - (n + 96) / 97);
    scan.Unreadable = scan.Total - scan.Valid;
    scan.Studies = static_cast<std::int64_t>(n / 200 + 1);
    scan.Series = static_cast<std::int64_t>(n / 1000 + 1);

    workspacePreview preview;
    preview.Changes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workspaceChange c;
        c.ID = numbered("change-%zu", i);
        c.FileID = scan.Files[i].ID;
        c.FileName = scan.Files[i].FileName;
        c.Tag = "00100020";
        c.Keyword = "PatientID";
        c.Before = scan.Files[i].PatientID;
        c.After = "ANON-7";
        c.Status = "changed";
        preview.Changes.push_back(std::move(c));
    }
    preview.ChangedFiles = preview.ChangeCount = static_cast<std::int64_t>(n);

    workspaceResult result;
    result.OutputDir = "/archive/out";
    result.Succeeded = static_cast<std::int64_t>(n);
    result.Files.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        result.Files.push_back({scan.Files[i].ID, scan.Files[i].RelativePath,
                                "/archive/out/" + scan.Files[i].RelativePath});

    w.scan = std::move(scan);
    w.preview = std::move(preview);
    w.result = std::move(result);
    w.fileIndex = 0;
    w.outputTags.visible = true;
    w.outputTags.path = w.result->Files.front().OutputPath;
    w.outputTags.choice = outputFileChoice(0, w.result->Files.front());
    w.outputTags.preview = tagList(w.outputTags.path, n);
    // The inspector beside the files shows the first file's tags, as many as a CT header has.
    w.sourceTags.key = sourceTagKey(w.scan, w.scan->Files.front());
    w.sourceTags.preview = tagList(w.scan->Files.front().Path, 270);
}

struct Figures {
    double typed = 0; // the frame in which the change was made (records or search text)
    double median = 0;
    double max = 0;
};

class Bench {
public:
    Bench() {
        if (auto error = m_fonts.build(workspaceFontPlan())) {
            std::fprintf(stderr, "fonts: %s\n", error->c_str());
            std::exit(1);
        }
        platform::setActiveFonts(&m_fonts);
        m_context = ImGui::CreateContext(m_fonts.textAtlas());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1440, 920);
        io.DeltaTime = 1.0f / 60.0f;
        io.FontDefault = m_fonts.defaultFont();
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
        for (int key = 0; key < ImGuiKey_COUNT; ++key)
            io.KeyMap[key] = 256 + key; // keys of their own, never pressed
        io.MousePos = ImVec2(-1, -1);   // the pointer outside the window: no hover, no tooltip
    }
    ~Bench() {
        ImGui::DestroyContext(m_context);
        platform::setActiveFonts(nullptr);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    double frame(Workspace& w) {
        const auto start = Clock::now();
        ImGui::NewFrame();
        View(w);
        ImGui::Render();
        return milliseconds(Clock::now() - start);
    }

    // Settles the page with an empty search, then times the frames after `renew` made its
    // records new, after `query` was typed into `search` and after it was cleared.
    struct PageFigures {
        Figures renewed, typed, cleared;
    };
    PageFigures page(Workspace& w, std::string& search, const std::string& query, int frames,
                     const std::function<void()>& renew) {
        search.clear();
        for (int i = 0; i < 5; ++i)
            frame(w);
        PageFigures f;
        f.renewed = timed(w, frames, renew);
        f.typed = timed(w, frames, [&] { search = query; });
        f.cleared = timed(w, frames, [&] { search.clear(); });
        return f;
    }

    // Opens the output file chooser as a click does, and times its frames while it lists every
    // output file, then after `typed` was typed into its search field.
    std::pair<Figures, Figures> chooser(Workspace& w, const char* typed, int frames) {
        showPage(w, Page::Result);
        for (int i = 0; i < 5; ++i)
            frame(w);
        // A click on the chooser, which stands at the left of the page's first row, after its
        // caption.
        ImVec2 at(-1, -1);
        for (ImGuiWindow* window : GImGui->Windows)
            if (const char* name = std::strstr(window->Name, "/output-tags_");
                name && !std::strchr(name + 1, '/') && window->WasActive)
                at = ImVec2(window->Pos.x + 120, window->Pos.y + 20);
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame(w);
        io.MouseDown[0] = true;
        frame(w);
        io.MouseDown[0] = false;
        frame(w);
        io.MousePos = ImVec2(-1, -1);
        for (int i = 0; i < 5; ++i)
            frame(w);
        if (!GImGui->OpenPopupStack.Size || !GImGui->ActiveId) {
            std::fprintf(stderr, "the chooser did not open with its search field active\n");
            std::exit(1);
        }
        std::pair<Figures, Figures> figures;
        figures.first = timed(w, frames, [] {});
        figures.second =
            timed(w, frames, [typed] { ImGui::GetIO().AddInputCharactersUTF8(typed); });
        const ImGuiInputTextState& field = GImGui->InputTextState;
        if (field.ID != GImGui->ActiveId || !field.TextA.Data ||
            std::strcmp(field.TextA.Data, typed) != 0) {
            std::fprintf(stderr, "the chooser's search field does not hold the typed text\n");
            std::exit(1);
        }
        return figures;
    }

private:
    // Runs `change` before one frame, then times that frame and `frames` more.
    Figures timed(Workspace& w, int frames, const std::function<void()>& change) {
        change();
        Figures f;
        f.typed = frame(w);
        std::vector<double> times;
        for (int i = 0; i < frames; ++i)
            times.push_back(frame(w));
        std::sort(times.begin(), times.end());
        f.median = times[times.size() / 2];
        f.max = times.back();
        return f;
    }

    platform::FontLibrary m_fonts;
    ImGuiContext* m_context = nullptr;
};

int run(int argc, char** argv) {
    int frames = 200;
    std::size_t rows = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rows") == 0)
            rows = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    Bench bench;
    auto w = NewWorkspace({});
    fillWorkspace(*w, rows);

    std::printf("Frame cost of the window (chrome and page) at 1440 x 920 with %zu rows, over %d "
                "frames, in ms\n",
                rows, frames);
    const auto print = [](const char* name, const char* what, const Figures& f) {
        std::printf("%-34s %-28s %10.2f %10.2f %10.2f\n", name, what, f.typed, f.median, f.max);
    };
    std::printf("%-34s %-28s %10s %10s %10s\n", "page", "frame", "changed", "median", "max");
    // Each replaces the page's records by an equal copy and empties its list state, as a new
    // import, preview or load of an output file does.
    const struct {
        const char* name;
        Page page;
        std::string* search;
        const char* query;
        std::function<void()> renew;
    } cases[] = {
        {"files (inspector open)", Page::Files, &w->query, "chest axial",
         [&] {
             w->scan = workspaceScan(*w->scan);
             w->fileList = {};
         }},
        {"change preview", Page::ChangePreview, &w->query, "p-00042",
         [&] {
             w->preview = workspacePreview(*w->preview);
             w->previewList = {};
         }},
        {"output tags (chooser and table)", Page::Result, &w->outputTags.query, "vendor value 4242",
         [&] {
             w->outputTags.preview = dicomcore::TagPreview(*w->outputTags.preview);
             w->outputTags.list = {};
         }},
    };
    for (const auto& c : cases) {
        showPage(*w, c.page);
        const auto f = bench.page(*w, *c.search, c.query, frames, c.renew);
        print(c.name, "records new", f.renewed);
        print(c.name, ("typed \"" + std::string(c.query) + "\"").c_str(), f.typed);
        print(c.name, "search cleared", f.cleared);
    }
    w->outputTags.query.clear();
    const char* typed = "series-042";
    const auto [all, found] = bench.chooser(*w, typed, frames);
    print("output tags, chooser open", "(no search)", all);
    print("output tags, chooser open", ("typed \"" + std::string(typed) + "\"").c_str(), found);
    return 0;
}

} // namespace
} // namespace tagwright

int main(int argc, char** argv) {
    return tagwright::run(argc, argv);
}
