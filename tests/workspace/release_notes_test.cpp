/*
 * Checks the release notes from text to screen: how they split into lines, the format of the
 * built-in text, and the dialog that shows them. The dialog tests draw with no page beneath, so
 * the collected texts are the dialog's own. They compare the reading position kept in the
 * workspace with the scroll of the ImGui window, which must agree after keys, closing and
 * reopening.
 */
#include "page_support.hpp"

#include <regex>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

TEST(ReleaseNoteLines, HeadingsListItemsAndParagraphs) {
    struct Case {
        const char* name;
        const char* notes;
        std::vector<releaseNoteLine> lines;
    };
    // The cases fix the order of the steps: blanks at both ends go first, then the hashes, then a
    // list marker becomes a bullet. So "## - 要点" gives a heading with a bullet, while "- " has
    // lost its blank before the marker is looked for and stays "-".
    const Case cases[] = {
        {"levels look alike",
         "# Tagwright\n## 0.3.7 · 2025-11-18\n### 新增\n",
         {{"Tagwright", true}, {"0.3.7 · 2025-11-18", true}, {"新增", true}}},
        {"a heading beginning with a list marker", "## - 要点\n", {{"• 要点", true}}},
        {"only hashes", "###\n", {{"", true}}},
        {"a hyphen and a blank alone", "- \n", {{"-", false}}},
        {"a hyphen without a blank", "-text\n", {{"-text", false}}},
        {"leading blanks", "   # 标题\n\t - 条目\n", {{"标题", true}, {"• 条目", false}}},
        {"blank lines add nothing",
         "段落一\n\n   \n段落二",
         {{"段落一", false}, {"段落二", false}}},
        {"carriage returns", "- 条目\r\n", {{"• 条目", false}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = releaseNoteLines(c.notes);
        // Fatal, because the loop below indexes both lists by the same `i`.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].text);
            EXPECT_EQ(lines[i].heading, c.lines[i].heading);
        }
    }
}

TEST(ReleaseNotes, TheBuiltInTextKeepsItsFormat) {
    const std::string_view notes = releaseNotes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), '\n');
    EXPECT_EQ(notes.find('\r'), std::string_view::npos);
    EXPECT_TRUE(notes.starts_with("# Tagwright"));
    // Versions newest first, the current one on top; dates only where given.
    const std::string text(notes);
    // Group 1 is the version: "## 0.3.7 · 2025-11-18" gives "0.3.7". A match takes the newline on
    // both sides, so a heading needs a line of its own between others.
    const std::regex section("\n## ([0-9.]+)( · ([0-9]{4}-[0-9]{2}-[0-9]{2}))?\n");
    std::vector<std::string> versions;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), section);
         it != std::sregex_iterator(); ++it)
        versions.push_back((*it)[1]);
    ASSERT_GE(versions.size(), 2u);
    EXPECT_EQ(versions.front(), "0.3.7");
    // Read from the back the versions must ascend; they are compared as strings.
    EXPECT_TRUE(std::is_sorted(versions.rbegin(), versions.rend()));
    std::size_t sections = 0, levelOne = 0;
    // The blank after the hashes keeps "\n### " out of the count. `++at` steps past the match just
    // found, or the search would find it again forever.
    for (std::size_t at = 0; (at = text.find("\n## ", at)) != std::string::npos; ++at)
        ++sections;
    for (std::size_t at = 0; (at = text.find("\n# ", at)) != std::string::npos; ++at)
        ++levelOne;
    EXPECT_EQ(sections, versions.size()); // every section is headed as the format says
    EXPECT_EQ(levelOne, 0u);              // the only level-1 heading is the first line
}

class ReleaseNotesDialog : public testing::PageTest {};

TEST_F(ReleaseNotesDialog, ShowsTheNotesAndTheVersionAndKeepsItsPlace) {
    const auto draw = view(nullptr);
    EXPECT_TRUE(texts(draw).empty()); // closed
    w->releaseNotesOpen = true;
    ui.frame(draw);
    auto shown = texts(draw);
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[0], "版本更新说明");
    EXPECT_EQ(shown[1], "Tagwright 版本更新说明");
    EXPECT_EQ(shown.back(), "当前版本：0.3.7");
    EXPECT_TRUE(has(shown, "0.3.7 · 2025-11-18"));
    EXPECT_FALSE(canImportSources(*w));

    // The reading position survives closing and opening again.
    ImGuiWindow* notes = HeadlessFrame::window("更新说明正文");
    ASSERT_NE(notes, nullptr);
    // With less room to scroll, the window could not reach 60 and the checks below would fail for
    // the wrong reason.
    ASSERT_GT(notes->ScrollMax.y, 60);
    w->releaseNotesScroll.scrollY = 60;
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_EQ(HeadlessFrame::window("更新说明正文")->Scroll.y, 60);
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("##release-notes"), {"关闭更新说明"}),
             draw);
    EXPECT_FALSE(w->releaseNotesOpen);
    EXPECT_TRUE(texts(draw).empty());
    w->releaseNotesOpen = true;
    ui.frame(draw);
    ui.frame(draw);
    // Both copies are checked: the position kept in the workspace and the one the reopened window
    // really has.
    EXPECT_EQ(w->releaseNotesScroll.scrollY, 60);
    EXPECT_EQ(HeadlessFrame::window("更新说明正文")->Scroll.y, 60);

    ui.tap(HeadlessFrame::kEscape, draw);
    EXPECT_FALSE(w->releaseNotesOpen);
}

// Read by the keys alone: Up and Down scroll the notes, whose only control is the close button.
TEST_F(ReleaseNotesDialog, UpAndDownScrollTheNotes) {
    const auto draw = view(nullptr);
    w->releaseNotesOpen = true;
    // ImGui works out the scroll range from the content measured in the frame before, so
    // `ScrollMax` is read only after a second frame.
    ui.frame(draw);
    ui.frame(draw);
    const float end = HeadlessFrame::window("更新说明正文")->ScrollMax.y;
    ASSERT_GT(end, 100);
    ui.tap(HeadlessFrame::kDown, draw);
    const float step = w->releaseNotesScroll.scrollY;
    EXPECT_GT(step, 0) << "Down scrolls the notes";
    EXPECT_EQ(HeadlessFrame::window("更新说明正文")->Scroll.y, step) << "in the same frame";
    // The limit of 200 presses turns a position that stops moving into a failure below instead of
    // an endless loop.
    for (int i = 0; i < 200 && w->releaseNotesScroll.scrollY < end; ++i)
        ui.tap(HeadlessFrame::kDown, draw);
    EXPECT_EQ(w->releaseNotesScroll.scrollY, end) << "to the last line and no further";
    ui.tap(HeadlessFrame::kUp, draw);
    // A stored position that had run past the end would make this first Up fall short of a full
    // step.
    EXPECT_EQ(w->releaseNotesScroll.scrollY, end - step);
    EXPECT_TRUE(w->releaseNotesOpen);
}

} // namespace
} // namespace tagwright
