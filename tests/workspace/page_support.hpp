// What the page tests share: a workspace without a window or background tasks, drawn in headless
// frames as the chrome draws it (a page, then the dialogs above it), with the texts each frame
// shows collected.
#pragma once

#include "controls.hpp"
#include "core/workspace.hpp"
#include "engine_test_seam.hpp"
#include "headless_frame.hpp"
#include "output_preview_ui.hpp"
#include "release_notes_ui.hpp"
#include "rules_page.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tagwright::testing {

// Tag statistics as the engine reports them: the name is the keyword.
inline std::vector<workspaceTag> scanTags() {
    return {
        {"00100010", "PatientName", "PatientName", "PN", true, ""},
        {"00100020", "PatientID", "PatientID", "LO", true, "P-1"},
        {"00080020", "StudyDate", "StudyDate", "DA", true, "20240101"},
        {"0020000D", "StudyInstanceUID", "StudyInstanceUID", "UI", true, "1.2.3"},
        {"00080018", "SOPInstanceUID", "SOPInstanceUID", "UI", false, "1.2.3.4"},
        {"00280010", "Rows", "Rows", "US", false, "512"},
    };
}

class PageTest : public ::testing::Test {
protected:
    PageTest() : w(NewWorkspace({})) {
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
        workspaceScan scan;
        scan.ScanID = "scan-1";
        scan.Sources = {"/data/study"};
        scan.Total = scan.Valid = 1;
        w->scan = scan;
        w->tags = scanTags();
    }
    ~PageTest() override { observeDrawnText(nullptr); }

    // A frame as the chrome draws one: the theme, a page, then the dialogs.
    std::function<void()> view(void (*page)(Workspace&)) {
        return [this, page] {
            installTheme(workspaceTheme());
            if (page)
                page(*w);
            ruleDialog(*w);
            releaseNotesDialog(*w);
            fullTagDialog(*w);
        };
    }

    // The texts that one frame of `draw` shows, in drawing order.
    std::vector<std::string> texts(const std::function<void()>& draw) {
        m_shown.clear();
        ui.frame(draw);
        return m_shown;
    }
    static bool has(const std::vector<std::string>& shown, const std::string& text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }

    // Marks the workspace as previewed, with a result and an approval in the engine, so that a
    // test can tell afterwards whether `invalidate` ran.
    void markPreviewed() {
        w->preview = workspacePreview{};
        w->result = workspaceResult{};
        dicomcore::testing::plantApproval(*w->engine);
        m_outputRequest = w->outputTags.request;
    }
    bool invalidated() const {
        return !w->preview && !w->result && !dicomcore::testing::holdsApproval(*w->engine) &&
               w->outputTags.request > m_outputRequest;
    }
    bool untouched() const {
        return w->preview && w->result && dicomcore::testing::holdsApproval(*w->engine) &&
               w->outputTags.request == m_outputRequest;
    }

    HeadlessFrame ui;
    std::unique_ptr<Workspace> w;

private:
    std::vector<std::string> m_shown;
    std::uint64_t m_outputRequest = 0;
};

} // namespace tagwright::testing
