// Where the single-file editor saves a new file: the proposed path and the save dialog.
#include "core/single_file_destination.hpp"
#include "dialog_jobs.hpp"

#include <gtest/gtest.h>

namespace tagwright {
namespace {

using testing::DialogJobTest;

class SaveDestination : public DialogJobTest {
protected:
    // Asks for a destination; the answer lands in `chosen` and `error`.
    void ask(const std::string& path) {
        answers = 0;
        w->chooseSingleDestination(path, [this](std::string c, Failure e) {
            ++answers;
            chosen = std::move(c);
            error = std::move(e);
        });
    }
    void finish() {
        while (answers == 0) {
            frame();
            std::this_thread::yield();
        }
        tasks.joinAll();
    }

    int answers = 0;
    std::string chosen;
    Failure error;
};

TEST_F(SaveDestination, WithoutAWindowTheAnswerComesAtOnce) {
    ask("/study/IM0001.dcm");
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "保存窗口尚未就绪");
}

TEST_F(SaveDestination, TheDialogProposesThePathAndAnswersTheChoice) {
    SetWindow(*w, &window);
    dir.write("study/IM0001.dcm", {1});
    const std::string source = (dir / "study/IM0001.dcm").string();

    ask(source);
    waitForDialog();
    const auto shown = dialogs.shown();
    EXPECT_EQ(shown->title, "另存 DICOM 文件");
    EXPECT_EQ(shown->button, "保存副本");
    EXPECT_EQ(shown->message, "选择新的文件名；已有文件不会被覆盖。");
    EXPECT_TRUE(shown->save);
    EXPECT_TRUE(shown->createFolders);
    EXPECT_EQ(shown->folder, (dir / "study").string());
    EXPECT_EQ(shown->nameField, "IM0001-edited.dcm");
    frame(); // the name field takes the keyboard
    press("保存副本");
    finish();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, (dir / "study/IM0001-edited.dcm").string());
    EXPECT_FALSE(error);

    // A path written with "//" and ".." is proposed as written; the dialog shows it cleaned.
    ask(dir.path().string() + "//study/x/../IM0001.dcm");
    waitForDialog();
    EXPECT_EQ(dialogs.shown()->folder, (dir / "study").string());
    EXPECT_EQ(dialogs.shown()->nameField, "IM0001-edited.dcm");
    press("取消");
    finish();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, "") << "cancelled: an empty path";
    EXPECT_FALSE(error);

    ask(source);
    waitForDialog();
    dialogs.closeAll();
    finish();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "窗口已关闭，文件窗口无法给出选择");
}

} // namespace
} // namespace tagwright
