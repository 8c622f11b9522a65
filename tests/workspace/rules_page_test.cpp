/*
 * Runs the rule editor and the rule list against a workspace held in memory, partly by calling
 * their functions and partly through headless ImGui frames. A rule is edited as a draft of display
 * texts: openRule fills the draft from a stored rule or with defaults, the dialog changes it, and
 * saveRule turns it back into engine codes or leaves an error and keeps the dialog open. The tests
 * share the workspace `w` and the frame driver `ui` of their fixture. Where the preview matters,
 * markPreviewed comes before the action, and untouched or invalidated afterwards tells whether the
 * action dropped it.
 */
#include "page_support.hpp"
#include "rules_page.hpp"

#include <regex>

namespace tagwright {
namespace {

using dicomcore::Rule;
using testing::HeadlessFrame;

// Gives the list text of a tag whose name equals its keyword: choice("PatientID", "00100020") is
// "PatientID · PatientID  (00100020)". Drafts are compared with it as whole strings, so the
// separator and the two blanks before the bracket must match tagChoice exactly.
std::string choice(const std::string& keyword, const std::string& tag) {
    return keyword + " · " + keyword + "  (" + tag + ")";
}

// Fills a rule directly instead of going through saveRule, so it can hold what the editor would
// refuse, such as the action "rename". Without a value argument Value is absent, which differs
// from an empty text. Enabled keeps its default, and the switch test relies on that default being
// on.
Rule storedRule(const std::string& id, const std::string& tag, const std::string& keyword,
                const std::string& action, std::optional<std::string> value = std::nullopt) {
    Rule r;
    r.ID = id;
    r.TargetTag = tag;
    r.TargetKeyword = keyword;
    r.Action = action;
    r.Value = std::move(value);
    // Tests that need another behaviour overwrite this after the call.
    r.MissingBehavior = "add";
    return r;
}

class RuleEditor : public testing::PageTest {};

TEST_F(RuleEditor, NamesAndTextsOfTheTables) {
    // Stops here on another size, because the loop below runs over ruleActions and would read past
    // the eight codes if the table had grown.
    ASSERT_EQ(ruleActions.size(), 8u);
    // The order counts as well as the names: each code is compared with the table entry at the
    // same position.
    const char* codes[] = {"set",   "replace", "prefix", "suffix",
                           "clear", "remove",  "copy",   "generate_uid"};
    for (std::size_t i = 0; i < ruleActions.size(); ++i)
        EXPECT_EQ(dicomcore::ruleActionName(ruleActions[i].action), codes[i]);
    EXPECT_STREQ(ruleActions[0].label, "设置为新值");
    EXPECT_STREQ(ruleActions[6].label, "复制其他 Tag 的值");
    EXPECT_STREQ(ruleActions[7].description, "生成新 UID，相同原始 UID 保持映射一致。");
    EXPECT_STREQ(missingBehaviorChoices[0].label, "添加 Tag");
    EXPECT_STREQ(missingBehaviorChoices[2].code, "error");

    // The engine names a tag by its keyword twice; the demonstration rows by a Chinese name.
    EXPECT_EQ(tagChoice(w->tags[1]), "PatientID · PatientID  (00100020)");
    EXPECT_EQ(tagChoice({"0010,0020", "PatientID", "患者编号", "LO", true, "DEMO-001"}),
              "患者编号 · PatientID  (0010,0020)");
    EXPECT_EQ(actionName("generate_uid"), "重新生成 UID");
    // A code without a label comes back unchanged, so a rule with an unknown action still has
    // something to show.
    EXPECT_EQ(actionName("rename"), "rename");
    // An absent value and an empty one must read differently, since a rule can store either.
    EXPECT_EQ(valueText(std::nullopt), "不存在");
    EXPECT_EQ(valueText(std::string()), "空值");
    EXPECT_EQ(valueText(std::string("CT")), "CT");
}

TEST_F(RuleEditor, ANewDraftStartsFreshAndAnEditedOneFromItsRule) {
    // Leftovers of an earlier dialog, planted so that the checks below show openRule clearing
    // them.
    w->draft.value = "left over";
    w->ruleError = "an old error";
    // The index -1 stands for a new rule; from 0 on it is a position in w->rules.
    openRule(*w, -1);
    EXPECT_TRUE(w->ruleOpen);
    EXPECT_EQ(w->ruleError, "");
    EXPECT_EQ(w->draft.index, -1);
    EXPECT_EQ(w->draft.tag, "");
    // The draft holds the label shown in the list, not the engine's code "set"; saveRule
    // translates it back.
    EXPECT_EQ(w->draft.action, "设置为新值");
    EXPECT_EQ(w->draft.missing, "添加 Tag");
    EXPECT_EQ(w->draft.value, "");

    // The tag is written with a comma and the source with comma and brackets, while the scan's
    // tags use plain digits. Both must still be found: "(0008,0018)" has to lead to the entry with
    // 00080018.
    Rule copy = storedRule("r1", "0010,0020", "PatientID", "copy");
    copy.SourceTag = "(0008,0018)";
    copy.Search = "a";
    copy.Replace = "b";
    copy.MissingBehavior = "error";
    Rule lost = storedRule("r2", "00091001", "Private", "rename", "x");
    lost.MissingBehavior = "skip";
    w->rules = {copy, lost};

    openRule(*w, 0);
    EXPECT_EQ(w->draft.index, 0);
    EXPECT_EQ(w->draft.tag, choice("PatientID", "00100020")); // found by tag identity
    EXPECT_EQ(w->draft.source, choice("SOPInstanceUID", "00080018"));
    EXPECT_EQ(w->draft.action, "复制其他 Tag 的值");
    // The rule has no value at all, but the draft has only a text, so an absent value arrives as
    // an empty one.
    EXPECT_EQ(w->draft.value, "");
    EXPECT_EQ(w->draft.search, "a");
    EXPECT_EQ(w->draft.replacement, "b");
    EXPECT_EQ(w->draft.missing, "报告错误");

    openRule(*w, 1);
    EXPECT_EQ(w->draft.tag, ""); // not among the scan's tags
    EXPECT_EQ(w->draft.action, "rename");
    EXPECT_EQ(w->draft.value, "x");
    EXPECT_EQ(w->draft.missing, "跳过修改");

    // A position that names no rule opens nothing.
    w->ruleOpen = false;
    // Two rules are stored, so 2 is the first position past the end. ruleOpen is reset before the
    // call because the previous openRule left it true.
    openRule(*w, 2);
    EXPECT_FALSE(w->ruleOpen);
}

TEST_F(RuleEditor, SavingBuildsOneRuleThatTheEngineJudges) {
    struct Case {
        const char* name;
        // The drafts below are initialised by position: index, tag, action label, source, value,
        // search, replacement, label for a missing tag. A new field in the middle of ruleDraft
        // would shift the texts.
        ruleDraft draft;
        const char* error; // empty: saved
        // Called for saved cases only, which is why the refused ones can pass nullptr.
        std::function<void(const Rule&)> check;
    };
    const std::string patientId = choice("PatientID", "00100020");
    const std::string studyDate = choice("StudyDate", "00080020");
    const std::string studyUid = choice("StudyInstanceUID", "0020000D");
    const std::string sopUid = choice("SOPInstanceUID", "00080018");
    // The refused cases each break one condition. For example "2024-01-01" has ten characters
    // where DA allows 8, and the prefix "9." is refused because the tag's VR is a UID, not because
    // of the text itself.
    const Case cases[] = {
        {"an empty value is present and empty",
         {-1, patientId, "设置为新值", "", "", "", "", "添加 Tag"},
         "",
         [](const Rule& r) {
             // regex_match has to cover the whole ID, so exactly 19 digits must follow "rule-".
             EXPECT_TRUE(std::regex_match(r.ID, std::regex("rule-[0-9]{19}"))) << r.ID;
             EXPECT_TRUE(r.Enabled);
             EXPECT_EQ(r.TargetTag, "00100020");
             EXPECT_EQ(r.TargetKeyword, "PatientID");
             EXPECT_EQ(r.Action, "set");
             // Comparing with an optional that holds "" tells a present empty value from an absent
             // one; a plain emptiness check would not.
             EXPECT_EQ(r.Value, std::optional<std::string>(""));
             EXPECT_EQ(r.Search, std::optional<std::string>(""));
             EXPECT_EQ(r.Replace, std::optional<std::string>(""));
             // The draft has no field for the VR, so it has to come from the entry of the chosen
             // tag.
             EXPECT_EQ(r.VR, std::optional<std::string>("LO"));
             // An empty source is stored as absent, unlike the empty value, search and replacement
             // texts above, which stay present.
             EXPECT_EQ(r.SourceTag, std::nullopt);
             EXPECT_EQ(r.MissingBehavior, "add");
             EXPECT_FALSE(r.Regex);
             EXPECT_EQ(r.SecondaryValue, std::nullopt);
             EXPECT_EQ(r.Condition, std::nullopt);
         }},
        {"hidden inputs keep their texts",
         {-1, patientId, "清空值", sopUid, "abc", "", "", "跳过修改"},
         "",
         [](const Rule& r) {
             EXPECT_EQ(r.Action, "clear");
             // Clearing needs neither a value nor a source, yet both texts survive the save, so
             // they are there again if the user later switches to an action that uses them.
             EXPECT_EQ(r.Value, std::optional<std::string>("abc"));
             // Only the tag number is stored, cut out of the longer list text the draft held.
             EXPECT_EQ(r.SourceTag, std::optional<std::string>("00080018"));
             EXPECT_EQ(r.MissingBehavior, "skip");
         }},
        {"a read-only source may be copied",
         {-1, studyUid, "复制其他 Tag 的值", sopUid, "", "", "", "报告错误"},
         "",
         [](const Rule& r) {
             EXPECT_EQ(r.Action, "copy");
             EXPECT_EQ(r.SourceTag, std::optional<std::string>("00080018"));
             EXPECT_EQ(r.MissingBehavior, "error");
         }},
        {"no tag chosen",
         {-1, "", "设置为新值", "", "x", "", "", "添加 Tag"},
         "请从列表选择一个可编辑的 Tag。",
         nullptr},
        {"a read-only tag typed by hand",
         {-1, choice("Rows", "00280010"), "设置为新值", "", "1", "", "", "添加 Tag"},
         "请从列表选择一个可编辑的 Tag。",
         nullptr},
        {"copy without a source",
         {-1, patientId, "复制其他 Tag 的值", "", "", "", "", "添加 Tag"},
         "请选择复制来源标签",
         nullptr},
        {"a date of ten characters",
         {-1, studyDate, "设置为新值", "", "2024-01-01", "", "", ""},
         "DA 值超过标准长度限制 8",
         nullptr},
        {"prefix of a UID",
         {-1, studyUid, "添加前缀", "", "9.", "", "", "添加 Tag"},
         "此 VR 不支持添加前后缀",
         nullptr},
        {"a UID for a text",
         {-1, patientId, "重新生成 UID", "", "", "", "", "添加 Tag"},
         "仅 UI 类型标签支持生成 UID",
         nullptr},
        {"replace without a search text",
         {-1, patientId, "查找并替换", "", "", "", "X", "添加 Tag"},
         "请输入查找值",
         nullptr},
        {"an action that no label names",
         {-1, patientId, "rename", "", "x", "", "", "添加 Tag"},
         "不支持的编辑动作",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->rules.clear();
        w->ruleError.clear();
        // Has to come before saveRule, as untouched and invalidated below judge what the save did
        // to this preview.
        markPreviewed();
        w->ruleOpen = true;
        w->draft = c.draft;
        saveRule(*w);
        // An empty error text marks a case that must be saved, so the first character decides
        // which set of checks applies.
        if (*c.error) {
            EXPECT_EQ(w->ruleError, c.error);
            // A refusal keeps the dialog open for correction, adds no rule and leaves the preview
            // valid.
            EXPECT_TRUE(w->ruleOpen);
            EXPECT_TRUE(w->rules.empty());
            EXPECT_TRUE(untouched());
            continue;
        }
        EXPECT_EQ(w->ruleError, "");
        EXPECT_FALSE(w->ruleOpen);
        ASSERT_EQ(w->rules.size(), 1u);
        EXPECT_TRUE(invalidated());
        c.check(w->rules[0]);
    }
}

TEST_F(RuleEditor, EditingKeepsTheRuleItsIdentityItsSwitchAndItsPlace) {
    // Three rules, so that the edited one in the middle has a neighbour on each side and a changed
    // order would show.
    w->rules = {storedRule("a", "00100010", "PatientName", "clear"),
                storedRule("b", "00100020", "PatientID", "set", "old"),
                storedRule("c", "00080020", "StudyDate", "remove")};
    // A new rule is saved switched on, so an edit that rebuilt the rule without carrying over the
    // switch would turn this one on again.
    w->rules[1].Enabled = false;
    markPreviewed();
    openRule(*w, 1);
    w->draft.value = "new";
    saveRule(*w);
    ASSERT_EQ(w->rules.size(), 3u);
    EXPECT_EQ(w->rules[0].ID, "a");
    EXPECT_EQ(w->rules[1].ID, "b");
    EXPECT_FALSE(w->rules[1].Enabled);
    EXPECT_EQ(w->rules[1].Value, std::optional<std::string>("new"));
    EXPECT_EQ(w->rules[2].ID, "c");
    EXPECT_TRUE(invalidated());

    // A rule whose action no label names keeps that code in the draft, and saving it without
    // choosing an action is refused; a new save appends.
    w->rules[2].Action = "rename";
    openRule(*w, 2);
    EXPECT_EQ(w->draft.action, "rename");
    saveRule(*w);
    EXPECT_EQ(w->ruleError, "不支持的编辑动作");
    EXPECT_EQ(w->rules[2].Action, "rename");
    // The fresh draft starts with the label for "set", so choosing a tag is enough to make it
    // valid. It is appended as the fourth rule and the three existing ones stay where they are.
    openRule(*w, -1);
    w->draft.tag = choice("PatientID", "00100020");
    saveRule(*w);
    ASSERT_EQ(w->rules.size(), 4u);
    EXPECT_EQ(w->rules[3].Action, "set");
    EXPECT_NE(w->rules[3].ID, w->rules[1].ID);
}

TEST_F(RuleEditor, TheDialogShowsTheInputsOfTheChosenAction) {
    // No page is drawn behind the dialog. The rules page has the heading "编辑规则" too, so with it
    // the title check at the end could pass without the dialog.
    const auto draw = view(nullptr);
    openRule(*w, -1);
    ui.frame(draw); // a new dialog measures itself in its first frame
    auto shown = texts(draw);
    EXPECT_TRUE(has(shown, "添加编辑规则"));
    EXPECT_TRUE(has(shown, "选择 Tag，定义修改方式。保存前验证输入。"));
    EXPECT_TRUE(has(shown, "DICOM Tag"));
    EXPECT_TRUE(has(shown, "输入名称、关键词或 Tag 编号搜索。"));
    EXPECT_TRUE(has(shown, "将所选 Tag 的值统一设置为输入内容。"));
    EXPECT_TRUE(has(shown, "修改后的值"));
    EXPECT_TRUE(has(shown, "文件中缺少这个 Tag 时"));
    EXPECT_TRUE(has(shown, "添加 Tag"));
    EXPECT_TRUE(has(shown, "DICOM VR 校验"));
    EXPECT_TRUE(has(shown, "取消"));
    EXPECT_TRUE(has(shown, "保存规则"));
    // The search input belongs to the replace action, and a fresh draft starts with set.
    EXPECT_FALSE(has(shown, "查找"));

    struct Case {
        const char* action;
        std::vector<std::string> present, absent;
    };
    // The last row is an action without a label: the dialog falls back to the value input and
    // shows the raw code, without borrowing the description of "设置为新值".
    const Case cases[] = {
        {"查找并替换", {"查找", "替换为"}, {"修改后的值", "来源 Tag"}},
        {"清空值", {}, {"修改后的值", "查找", "来源 Tag"}},
        {"移除 Tag", {}, {"修改后的值"}},
        {"重新生成 UID", {}, {"修改后的值"}},
        {"复制其他 Tag 的值", {"来源 Tag"}, {"修改后的值", "查找"}},
        {"添加后缀", {"修改后的值", "在原值后添加文本，最终值在预览时再次校验。"}, {"来源 Tag"}},
        {"rename", {"修改后的值", "rename"}, {"将所选 Tag 的值统一设置为输入内容。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Writing the label into the draft takes the place of choosing it in the list; the dialog
        // reads the draft again when it is next drawn.
        w->draft.action = c.action;
        shown = texts(draw);
        for (const auto& text : c.present)
            EXPECT_TRUE(has(shown, text)) << text;
        for (const auto& text : c.absent)
            EXPECT_FALSE(has(shown, text)) << text;
    }

    // The hint under the tag field follows the chosen tag; an empty sample reads "空值".
    w->draft.tag = choice("PatientName", "00100010");
    EXPECT_TRUE(has(texts(draw), "PN   原值示例：空值"));
    w->draft.tag = choice("PatientID", "00100020");
    EXPECT_TRUE(has(texts(draw), "LO   原值示例：P-1"));

    // Editing reads "编辑规则"; an error of the engine shows unchanged.
    w->rules = {storedRule("a", "00100020", "PatientID", "set", "x")};
    openRule(*w, 0);
    // Set after openRule, which clears the error.
    w->ruleError = "请输入查找值";
    shown = texts(draw);
    EXPECT_TRUE(has(shown, "编辑规则"));
    EXPECT_FALSE(has(shown, "添加编辑规则"));
    EXPECT_TRUE(has(shown, "请输入查找值"));
}

TEST_F(RuleEditor, TheDialogClosesWithoutSavingAndSavesThroughItsButton) {
    const auto draw = view(nullptr);
    // Looks the window up anew on each call, because it does not exist until the dialog has been
    // drawn. The actions below therefore find it when they run, not when the table is built.
    auto dialog = [] { return HeadlessFrame::window("##rule-editor"); };
    struct Close {
        const char* name;
        std::function<void()> act;
    };
    const Close closes[] = {
        {"cancel", [&] { ui.press(HeadlessFrame::itemId(dialog(), {"取消"}), draw); }},
        {"close button",
         [&] { ui.press(HeadlessFrame::itemId(dialog(), {"关闭规则编辑"}), draw); }},
        {"escape", [&] { ui.tap(HeadlessFrame::kEscape, draw); }},
        {"backdrop", [&] { ui.click(ImVec2(4, 4), draw); }},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        markPreviewed();
        openRule(*w, -1);
        // With a tag chosen the draft could be saved as it stands. A way of closing that saved by
        // mistake would therefore leave a rule behind and fail the checks below.
        w->draft.tag = choice("PatientID", "00100020");
        // The dialog measures itself in the first frame; the second one draws it at its final
        // size, so that presses and clicks land where they should.
        ui.frame(draw);
        ui.frame(draw);
        ASSERT_NE(dialog(), nullptr);
        c.act();
        EXPECT_FALSE(w->ruleOpen);
        EXPECT_TRUE(w->rules.empty());
        EXPECT_TRUE(untouched());
        // ruleOpen is already false, but ImGui's own popup needs another frame to follow it.
        ui.frame(draw);
        EXPECT_FALSE(ImGui::IsPopupOpen("##rule-editor", ImGuiPopupFlags_AnyPopupId));
    }

    // A click inside the panel keeps it open; "保存规则" saves.
    openRule(*w, -1);
    w->draft.tag = choice("PatientID", "00100020");
    w->draft.value = "RESEARCH";
    ui.frame(draw);
    ui.frame(draw);
    const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
    ui.click(centre, draw);
    EXPECT_TRUE(w->ruleOpen);
    ui.press(HeadlessFrame::itemId(dialog(), {"保存规则"}), draw);
    EXPECT_FALSE(w->ruleOpen);
    // Exactly one rule also shows that none of the four ways of closing above left one behind.
    ASSERT_EQ(w->rules.size(), 1u);
    EXPECT_EQ(w->rules[0].Value, std::optional<std::string>("RESEARCH"));
    EXPECT_TRUE(invalidated());
}

TEST_F(RuleEditor, TheTagComboboxNarrowsItsListAndChangesOnlyWhenAnEntryIsChosen) {
    std::vector<std::string> entries = {"Other · PatientIDX  (1)", "PatientID · PatientID  (2)",
                                        "Modality · Modality  (3)"};
    // Entries that contain the text, those that begin with it first; case and outer blanks do
    // not count.
    EXPECT_EQ(comboEntries("  patientid ", entries), (std::vector<std::size_t>{1, 0}));
    // An empty text filters nothing and keeps the order of the list.
    EXPECT_EQ(comboEntries("", entries), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(comboEntries("(3)", entries), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(comboEntries("胸部", entries).empty());

    std::string bound = "Modality · Modality  (3)";
    int chosen = 0;
    const auto draw = [&] {
        installTheme(workspaceTheme());
        // Adds up the frames in which the box reports a choice, so the later check for 1 also
        // catches a choice reported twice.
        chosen += comboBox("选择并搜索 Tag", bound, entries, 400);
    };
    ui.frame(draw);
    const ImGuiID id = HeadlessFrame::itemId(HeadlessFrame::window("test"), {"选择并搜索 Tag"});
    ui.press(id, draw);
    ui.frame(draw); // the search field takes the keyboard
    // ImGui queues the characters and takes them in with the next frame, so a frame has to follow
    // before the filter can be checked.
    ImGui::GetIO().AddInputCharactersUTF8("patientid");
    ui.frame(draw);
    EXPECT_EQ(bound, "Modality · Modality  (3)"); // typing alone changes nothing
    // Enter takes the first match. As entries beginning with the text come first, that is
    // PatientID and not PatientIDX, although PatientIDX stands earlier in the list.
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_EQ(bound, "PatientID · PatientID  (2)");
    EXPECT_EQ(chosen, 1);

    // Escape closes the list without a choice.
    ui.press(id, draw);
    ui.frame(draw);
    // This text matches the Modality entry, so Enter would have changed the bound value; Escape
    // must not.
    ImGui::GetIO().AddInputCharactersUTF8("modality");
    ui.frame(draw);
    ui.tap(HeadlessFrame::kEscape, draw);
    ui.frame(draw);
    EXPECT_EQ(bound, "PatientID · PatientID  (2)");
    EXPECT_EQ(chosen, 1);
}

TEST_F(RuleEditor, EscapeInAnOpenListClosesTheListNotTheDialog) {
    const auto draw = view(nullptr);
    openRule(*w, -1);
    ui.frame(draw);
    ui.frame(draw);
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("##rule-editor"), {"编辑动作"}), draw);
    ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    // The first Escape is meant for the open list, and only the second one reaches the dialog.
    ui.tap(HeadlessFrame::kEscape, draw);
    EXPECT_TRUE(w->ruleOpen);
    ui.tap(HeadlessFrame::kEscape, draw);
    EXPECT_FALSE(w->ruleOpen);
}

class RulesPage : public testing::PageTest {
protected:
    // The item is addressed by the rule's ID and not by its position, so "b" still names the same
    // row after another rule is deleted. The list must have been drawn once before, or there is no
    // window to look in.
    ImGuiID rowItem(const std::string& ruleId, const std::string& label) {
        return HeadlessFrame::itemId(HeadlessFrame::window("rules-list"), {ruleId, label});
    }
};

TEST_F(RulesPage, WithoutRulesTheHeaderAndTheEmptyPanelOnly) {
    const auto shown = texts(view(rulesPage));
    // Compares the complete list, so an extra text or a changed order fails as well.
    EXPECT_EQ(shown, (std::vector<std::string>{"EDIT WITH INTENTION", "编辑规则",
                                               "按顺序应用规则，写入前验证每一项修改。", "添加规则",
                                               "让批量修改变得简单",
                                               "从文件中的 Tag 列表开始，添加第一条规则。"}));
}

TEST_F(RulesPage, RowsShowTheTagTheSampleAndTheOutcome) {
    // One rule for each special case: a tag written with a comma, an empty value, a tag the scan
    // does not have, and an action without a label.
    w->rules = {storedRule("a", "0010,0020", "PatientID", "set", "RESEARCH"),
                storedRule("b", "00100010", "PatientName", "set", ""),
                storedRule("c", "00091001", "PrivateThing", "remove"),
                storedRule("d", "00080020", "StudyDate", "rename")};
    struct Row {
        const char *number, *title, *tag, *sample, *outcome, *summary;
    };
    // The outcome is the value for set, the label for remove and the raw code for an unknown
    // action. The first row keeps its tag as written, "0010,0020", although the sample "P-1" is
    // found under 00100020.
    const Row rows[] = {
        {"01", "PatientID", "0010,0020", "P-1", "RESEARCH", "设置为新值  ·  PatientID"},
        {"02", "PatientName", "00100010", "空值", "空值", "设置为新值  ·  PatientName"},
        {"03", "PrivateThing", "00091001", "不存在", "移除 Tag", "移除 Tag  ·  PrivateThing"},
        {"04", "StudyDate", "00080020", "20240101", "rename", "rename  ·  StudyDate"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const ruleRowTexts t = ruleRow(*w, i);
        EXPECT_EQ(t.number, rows[i].number);
        EXPECT_EQ(t.title, rows[i].title);
        EXPECT_EQ(t.tag, rows[i].tag);
        EXPECT_EQ(t.sample, rows[i].sample);
        EXPECT_EQ(t.outcome, rows[i].outcome);
        EXPECT_EQ(t.summary, rows[i].summary);
    }
    // With the value removed the outcome changes from "空值" to "不存在", so the row tells empty from
    // absent.
    w->rules[1].Value.reset();
    EXPECT_EQ(ruleRow(*w, 1).outcome, "不存在");

    const auto shown = texts(view(rulesPage));
    for (const char* text : {"01", "PatientID", "0010,0020", "RESEARCH", "设置为新值  ·  PatientID",
                             "04", "规则只作用于输出副本。更改规则后，需要重新预览。"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_EQ(shown.back(), "规则只作用于输出副本。更改规则后，需要重新预览。");

    // A title too long for a narrow window is cut between characters and marked.
    const std::string longName = "一个非常非常非常非常非常非常非常非常非常非常非常非常长的名称";
    // The row's title comes from the name of the matching tag, not from the keyword in the rule,
    // so the long name is put on the tag.
    w->tags[1].Name = longName;
    ImGui::GetIO().DisplaySize = ImVec2(420, 600);
    const auto narrow = texts(view(rulesPage));
    const auto cut = std::find_if(narrow.begin(), narrow.end(), [](const std::string& t) {
        // The mark "…" takes three bytes in UTF-8, so a longer text has at least something left
        // before it.
        return t.size() > 3 && t.ends_with("…") && t.starts_with("一个");
    });
    ASSERT_NE(cut, narrow.end());
    const std::string kept = cut->substr(0, cut->size() - std::string("…").size());
    EXPECT_LT(kept.size(), longName.size());
    EXPECT_EQ(longName.substr(0, kept.size()), kept);
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx. If the first byte
    // after the cut had it, the cut would have split a character: "一" is E4 B8 80, and B8 & 0xC0
    // gives 0x80.
    EXPECT_NE(static_cast<unsigned char>(longName[kept.size()]) & 0xC0, 0x80);
}

TEST_F(RulesPage, SwitchEditAndDeleteChangeTheRulesAndDropThePreview) {
    w->rules = {storedRule("a", "00100010", "PatientName", "clear"),
                storedRule("b", "00100020", "PatientID", "set", "x"),
                storedRule("c", "00080020", "StudyDate", "remove")};
    const auto draw = view(rulesPage);
    // The list has to be drawn once before rowItem can find its window.
    ui.frame(draw);

    markPreviewed();
    ui.press(rowItem("b", "启用 PatientID"), draw);
    EXPECT_FALSE(w->rules[1].Enabled);
    EXPECT_TRUE(invalidated());
    ui.press(rowItem("b", "启用 PatientID"), draw);
    EXPECT_TRUE(w->rules[1].Enabled);

    ui.press(rowItem("c", "编辑 StudyDate"), draw);
    EXPECT_TRUE(w->ruleOpen);
    EXPECT_EQ(w->draft.index, 2);
    EXPECT_EQ(w->draft.action, "移除 Tag");
    // Closes the dialog by hand and draws a frame, so that the next press reaches the page and not
    // the dialog over it.
    w->ruleOpen = false;
    ui.frame(draw);

    // The switch above has already dropped the preview, so it is set again to show that deleting
    // drops it too.
    markPreviewed();
    ui.press(rowItem("a", "删除 PatientName"), draw);
    ASSERT_EQ(w->rules.size(), 2u);
    EXPECT_EQ(w->rules[0].ID, "b");
    EXPECT_EQ(w->rules[1].ID, "c");
    // Numbers follow the position: "b" was 02 and becomes 01 once "a" is gone.
    EXPECT_EQ(ruleRow(*w, 0).number, "01");
    EXPECT_EQ(ruleRow(*w, 1).number, "02");
    EXPECT_TRUE(invalidated());

    // "添加规则" opens a fresh draft.
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"添加规则"}), draw);
    EXPECT_TRUE(w->ruleOpen);
    EXPECT_EQ(w->draft.index, -1);
}

TEST_F(RulesPage, NothingChangesTheRulesWhileAJobRuns) {
    w->rules = {storedRule("a", "00100010", "PatientName", "clear")};
    const auto draw = view(rulesPage);
    // A text in `busy` means that a job is running. It is set before the frame so that the
    // controls are drawn in that state.
    w->busy = "正在验证并预览修改";
    ui.frame(draw);
    markPreviewed();
    for (const char* label : {"启用 PatientName", "编辑 PatientName", "删除 PatientName"})
        ui.press(rowItem("a", label), draw);
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"添加规则"}), draw);
    EXPECT_EQ(w->rules.size(), 1u);
    EXPECT_TRUE(w->rules[0].Enabled);
    EXPECT_FALSE(w->ruleOpen);
    EXPECT_TRUE(untouched());

    // Without tag statistics there is nothing to choose from: no new rule either.
    w->busy.clear();
    w->tags.clear();
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"添加规则"}), draw);
    EXPECT_FALSE(w->ruleOpen);
}

} // namespace
} // namespace tagwright
