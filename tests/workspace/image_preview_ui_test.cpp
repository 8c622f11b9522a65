/*
 * Follows an image preview from decoded pixels to the drawn panel. FakeTextures stands in for the
 * renderer and records which textures are made and destroyed, while the ImageViews fixture runs a
 * workspace with its own UI queue and background tasks. Tests either hold the readers' answers and
 * deliver them in a chosen order, or let the real reader run and call settle to collect its
 * answer. The panel tests draw headless frames and read the result back from ImGui's draw data.
 */
#include "background.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <thread>

namespace tagwright {
namespace {

using dicomcore::Error;
using dicomcore::PreviewImage;
using dicomcore::PreviewImageKind;
using dicomcore::TagPreview;
using testing::FakeTextures;
using testing::HeadlessFrame;
namespace fs = std::filesystem;

// A grey, half-transparent picture of the given size, four bytes a pixel: 2 by 2 gives 16 bytes of
// 0x80.
std::shared_ptr<const Bitmap> picture(int width, int height) {
    return std::make_shared<const Bitmap>(platform::RgbaImage{
        width, height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 4, 0x80)});
}

// A texture is made on the first call of texture() that finds a renderer, and dropping the bitmap
// merely queues it for freeDroppedTextures.
TEST(BitmapTextures, AreMadeOnceOnTheUiThreadAndFreedAtTheNextFrameAfterTheyAreDropped) {
    auto early = picture(2, 2);
    EXPECT_EQ(early->texture(), nullptr) << "no renderer yet";
    FakeTextures textures;
    // The earlier null answer must not be remembered: the same bitmap gets its texture as soon as
    // FakeTextures exists.
    const ImTextureID made = early->texture();
    EXPECT_NE(made, nullptr) << "made once a renderer exists";
    EXPECT_EQ(early->texture(), made);
    // One recorded size after two successful calls shows that the second call reused the handle.
    EXPECT_EQ(textures.sizes, (std::vector<std::pair<int, int>>{{2, 2}}));

    auto other = picture(3, 1);
    const ImTextureID second = other->texture();
    early.reset();
    // The move leaves the thread's closure with the last reference, so the bitmap dies off the UI
    // thread. Joining at once fixes the order of the two drops, which the check of destroyed below
    // relies on.
    std::thread([moved = std::move(other)]() mutable { moved.reset(); }).join();
    EXPECT_EQ(textures.live.size(), 2u) << "nothing is freed in the middle of a frame";
    platform::freeDroppedTextures();
    EXPECT_TRUE(textures.live.empty());
    EXPECT_EQ(textures.destroyed,
              (std::vector<std::intptr_t>{reinterpret_cast<std::intptr_t>(made),
                                          reinterpret_cast<std::intptr_t>(second)}));

    // A renderer that goes takes its textures along: a later drop does not reach the next one.
    auto kept = picture(1, 1);
    kept->texture();
    {
        // A second FakeTextures plays the part of a new renderer while kept still has a texture
        // from the first one.
        FakeTextures next;
        // The old handle means nothing to the new renderer, so the bitmap answers null rather than
        // handing it out.
        EXPECT_EQ(kept->texture(), nullptr);
        kept.reset();
        platform::freeDroppedTextures();
        EXPECT_TRUE(next.destroyed.empty());
    }
}

TEST(RgbaImage, GrayBecomesOpaqueRgbaAndAPictureWhoseSizeDisagreesIsRefused) {
    struct Case {
        const char* name;
        PreviewImage image;
        std::optional<std::vector<std::uint8_t>> pixels;
    };
    // Gray repeats its byte into red, green and blue and adds alpha 255, so {0, 200} becomes eight
    // bytes. The refused cases compare the needed bytes with those present: gray 2 by 2 needs 4
    // and has 3, RGBA 2 by 1 needs 8 and has 2. Zero columns are refused although 0 bytes match 0.
    // With sides of 1 << 30 a product kept in 32 unsigned bits would be 0 and seem to match the
    // empty buffer.
    const Case cases[] = {
        {"gray",
         {PreviewImageKind::Gray, 2, 1, {0, 200}},
         std::vector<std::uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}},
        {"RGBA",
         {PreviewImageKind::RGBA, 1, 1, {1, 2, 3, 255}},
         std::vector<std::uint8_t>{1, 2, 3, 255}},
        {"gray, a byte short", {PreviewImageKind::Gray, 2, 2, {0, 1, 2}}, std::nullopt},
        {"RGBA, one byte a pixel", {PreviewImageKind::RGBA, 2, 1, {0, 1}}, std::nullopt},
        {"no columns", {PreviewImageKind::Gray, 0, 1, {}}, std::nullopt},
        {"huge sides", {PreviewImageKind::RGBA, 1 << 30, 1 << 30, {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgba = rgbaImage(c.image);
        // Asserted first, because the block below dereferences both optionals on the strength of
        // this one match.
        ASSERT_EQ(rgba.has_value(), c.pixels.has_value());
        if (rgba) {
            EXPECT_EQ(rgba->width, c.image.Width);
            EXPECT_EQ(rgba->height, c.image.Height);
            EXPECT_EQ(rgba->pixels, *c.pixels);
        }
    }
}

// textures is declared before queue and w and so is destroyed after them: bitmaps still held by
// the workspace are dropped while the fake renderer exists.
class ImageViews : public ::testing::Test {
protected:
    using TagAnswer = std::function<void(std::optional<TagPreview>, Failure)>;
    using ImageAnswer = std::function<void(std::shared_ptr<const Bitmap>, Failure)>;

    ImageViews() {
        // The test's thread plays the UI thread, so answers posted by background tasks run here
        // when settle drains the queue.
        queue.bindToCurrentThread();
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {fileA, fileB}};
    }
    // Runs before the members are destroyed, so no background task is left working with the queue
    // or the workspace while they go.
    ~ImageViews() override { tasks.joinAll(); }

    // Replaces both readers with ones that store the callback. A test then answers by index, in
    // whatever order it likes, and no file is read.
    void holdAnswers() {
        w->inspectSource = [this](const std::string&, TagAnswer answer) {
            tagAnswers.push_back(std::move(answer));
        };
        w->inspectImage = [this](const std::string& path, ImageAnswer answer) {
            imagePaths.push_back(path);
            imageAnswers.push_back(std::move(answer));
        };
    }
    // What the file inspector and the viewer do on every frame.
    void frame(const workspaceFile& file) {
        // The tags come first because the image's key contains sourceTags.request. In the other
        // order the image would be keyed with the old number and rendered again on the next frame.
        ensureSourceTags(*w, file);
        loadFileImage(*w, file);
    }
    // Joining lets tasks post their answers, and draining runs them here. An answer may start
    // another task, so the loop goes on until a drain finds nothing to run.
    void settle() {
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }

    const workspaceFile fileA{.ID = "f1", .Path = "/scans/a.dcm", .FileName = "a.dcm"};
    const workspaceFile fileB{.ID = "f2", .Path = "/scans/b.dcm", .FileName = "b.dcm"};
    FakeTextures textures;
    platform::UiQueue queue;
    testing::FakeWindow window;
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, nullptr});
    platform::TaskGroup tasks;
    std::vector<TagAnswer> tagAnswers;
    std::vector<std::string> imagePaths;
    std::vector<ImageAnswer> imageAnswers;
};

TEST_F(ImageViews, TheSourceImageRendersOncePerTagListLoadAndOnlyTheNewestRenderCounts) {
    holdAnswers();
    frame(fileA);
    frame(fileA);
    // Two frames, one render: the second frame finds the key unchanged.
    ASSERT_EQ(imagePaths, std::vector<std::string>{"/scans/a.dcm"});
    // The key joins scan, file, path and tag request number, so a change in one of the four asks
    // for a new render.
    EXPECT_EQ(w->sourceImageKey, "scan-1:f1:/scans/a.dcm:" + std::to_string(w->sourceTags.request));
    EXPECT_TRUE(w->sourceImage.loading);

    tagAnswers[0](TagPreview{}, std::nullopt);
    frame(fileA);
    EXPECT_EQ(imagePaths.size(), 1u) << "the tag list's arrival alone renders nothing";

    // The reload gives the tag list a new request number. That changes the image's key, although
    // scan, file and path are the same.
    loadSourceTags(*w, fileA); // the reload button
    frame(fileA);
    EXPECT_EQ(imagePaths.size(), 2u) << "a reload of the tags renders the image again";

    frame(fileB); // another file while A still renders
    ASSERT_EQ(imagePaths.size(), 3u);
    EXPECT_EQ(imagePaths[2], "/scans/b.dcm");
    // Answer 1 belongs to A's reload and answer 2 to B. The answer for A arrives while B is the
    // newest request, so it must neither end the loading state nor set a bitmap.
    imageAnswers[1](picture(4, 4), std::nullopt);
    EXPECT_TRUE(w->sourceImage.loading) << "A's answer is dropped";
    EXPECT_FALSE(w->sourceImage.bitmap);
    EXPECT_EQ(imagePanelText(w->sourceImage), "正在加载图像…");
    imageAnswers[2](picture(8, 2), std::nullopt);
    EXPECT_FALSE(w->sourceImage.loading);
    ASSERT_TRUE(w->sourceImage.bitmap);
    EXPECT_EQ(w->sourceImage.bitmap->width(), 8);

    const std::uint64_t request = w->sourceImageRequest;
    resetSourceTags(*w);
    EXPECT_EQ(w->sourceImageKey, "");
    // Resetting takes a new request number as well as clearing the key, which makes answers still
    // on their way too old to count.
    EXPECT_EQ(w->sourceImageRequest, request + 1);
    EXPECT_FALSE(w->sourceImage.bitmap);
    // The very first render answers last of all, after the reset, and its error must not reach the
    // panel.
    imageAnswers[0](nullptr, Error{"很久以前的错误"});
    EXPECT_EQ(w->sourceImage.err, "");
}

TEST_F(ImageViews, NothingRendersInDemonstrationModeWithoutAScanOrWithoutAReader) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    const Case cases[] = {
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }},
        {"no scan", [](Workspace& ws) { ws.scan.reset(); }},
        {"no reader", [](Workspace& ws) { ws.inspectImage = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace for each case, as the changes would add up otherwise. holdAnswers has
        // to follow, because it installs the readers on the new w, and the change comes after that
        // so that "no reader" is not overwritten.
        w = NewWorkspace({&queue, &tasks, nullptr});
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {fileA}};
        holdAnswers();
        imagePaths.clear();
        c.change(*w);
        frame(fileA);
        EXPECT_TRUE(imagePaths.empty());
        // The key stays empty, so the skipped render is not mistaken for one already made.
        EXPECT_EQ(w->sourceImageKey, "");
        EXPECT_FALSE(w->sourceImage.loading);
    }
}

TEST_F(ImageViews, ARenderEndsInABitmapAnErrorOrThePanelsNoImageText) {
    struct Case {
        const char* name;
        std::shared_ptr<const Bitmap> bitmap;
        Failure error;
        bool shown;
        std::string text;
    };
    const std::string unsupported = "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签";
    // An error beats a bitmap that arrives with it, and with neither the panel falls back to its
    // own sentence.
    const Case cases[] = {
        {"a bitmap", picture(2, 2), std::nullopt, true, ""},
        {"an error, unchanged", nullptr, Error{unsupported}, false, unsupported},
        {"an error wins over a bitmap", picture(2, 2), Error{"像素数据不完整"}, false,
         "像素数据不完整"},
        {"neither", nullptr, std::nullopt, false, "当前文件没有图像预览；仍可查看 Tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as loading with an old error, so that leftovers show: in the "neither" case an
        // uncleared err would appear in place of the no-image text.
        imagePreviewState state{.loading = true, .err = "上一次的错误"};
        setResult(state, c.bitmap, c.error);
        EXPECT_FALSE(state.loading);
        EXPECT_EQ(state.bitmap != nullptr, c.shown);
        if (!c.shown) {
            EXPECT_EQ(imagePanelText(state), c.text);
        }
    }
}

TEST_F(ImageViews, WithoutAWindowTheReaderFailsAtOnce) {
    frame(fileA); // the readers NewWorkspace bound
    EXPECT_FALSE(w->sourceImage.loading);
    EXPECT_FALSE(w->sourceImage.bitmap);
    EXPECT_EQ(w->sourceImage.err, "图像预览窗口尚未就绪");
    // No task is held, so the refusal was given on this thread without starting background work;
    // that is why no settle is needed before the checks.
    EXPECT_EQ(tasks.held(), 0u);
}

TEST_F(ImageViews, TheReaderRendersRealFilesAndMakesTheirTexturesOnTheUiThread) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "ct.dcm");
    fs::copy_file(testing::pydicomFiles() / "SC_rgb_small_odd.dcm", dir / "rgb.dcm");
    dir.write("plain.dcm", testing::sampleFile({.pixels = false}));
    // The reader refuses to work without a window, as the test above shows, so this must come
    // before the first read.
    SetWindow(*w, &window);

    struct Case {
        const char* file;
        int width, height; // 0: no bitmap
        std::string error;
    };
    const std::string missing = (dir / "missing.dcm").string();
    const Case cases[] = {
        {"ct.dcm", 128, 128, ""},
        {"rgb.dcm", 3, 3, ""},
        {"plain.dcm", 0, 0, "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签"},
        // The reader's own sentence passes through unchanged.
        {"missing.dcm", 0, 0, w->engine->PreviewImageFile(missing).error().message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::shared_ptr<const Bitmap>> bitmaps;
        std::vector<std::string> errors;
        // The recorder keeps growing over the loop, so each case compares with the count from
        // before its own read.
        const std::size_t made = textures.sizes.size();
        w->inspectImage((dir / c.file).string(),
                        [&](std::shared_ptr<const Bitmap> bitmap, Failure error) {
                            bitmaps.push_back(bitmap);
                            errors.push_back(error ? error->message : "");
                        });
        // The callback writes to locals of this loop pass by reference, so settle below must run
        // before the pass ends.
        EXPECT_TRUE(bitmaps.empty()) << "the answer comes from the background task";
        settle();
        // Exactly one answer, for failures too; the indexing that follows depends on it.
        ASSERT_EQ(bitmaps.size(), 1u);
        EXPECT_EQ(errors[0], c.error);
        EXPECT_EQ(bitmaps[0] != nullptr, c.width > 0);
        if (c.width > 0) {
            EXPECT_EQ(bitmaps[0]->width(), c.width);
            EXPECT_EQ(bitmaps[0]->height(), c.height);
            ASSERT_EQ(textures.sizes.size(), made + 1) << "the texture is made with the answer";
            EXPECT_EQ(textures.sizes.back(), std::make_pair(c.width, c.height));
            // The file is decoded in the background, but the texture must be made on the thread
            // that drains the queue.
            EXPECT_EQ(textures.madeOn.back(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(textures.sizes.size(), made);
        }
    }

    // The inspector's image: a new render replaces the bitmap, whose texture goes at the next
    // frame.
    w->scan = workspaceScan{.ScanID = "scan-1",
                            .Files = {{.ID = "f1", .Path = (dir / "ct.dcm").string()}}};
    // The tag list is never answered, which leaves the image as the sole thing that settles here.
    w->inspectSource = [](const std::string&, auto) {};
    frame(w->scan->Files[0]);
    settle();
    ASSERT_TRUE(w->sourceImage.bitmap);
    const ImTextureID shown = w->sourceImage.bitmap->texture();
    // Clears out the textures dropped by the loop above, so the next one destroyed can be matched
    // with shown.
    platform::freeDroppedTextures();
    loadSourceTags(*w, w->scan->Files[0]);
    frame(w->scan->Files[0]);
    // The old bitmap goes as the new render starts, not when its answer arrives.
    EXPECT_FALSE(w->sourceImage.bitmap);
    platform::freeDroppedTextures();
    EXPECT_EQ(textures.destroyed.back(), reinterpret_cast<std::intptr_t>(shown));
    // Lets the second render finish while dir and its files still exist.
    settle();
}

// The corners of the picture the panel drew, from the draw list.
ImRect drawnPicture(ImTextureID texture) {
    // An inside-out box: the first point added sets both corners. It stays inside out when nothing
    // was drawn with the texture.
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId != texture)
                continue;
            // ElemCount counts indices, not vertices, and IdxOffset is where this command's
            // indices start in the list.
            for (unsigned i = 0; i < cmd.ElemCount; ++i)
                box.Add(list->VtxBuffer[list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]].pos);
        }
    }
    return box;
}

// Looks for the exact packed colour among the vertices of the whole frame, so a colour blended at
// draw time would not be found.
bool drawnColour(ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == colour)
                return true;
    return false;
}

TEST_F(ImageViews, ThePanelFitsThePictureInsideItsBoxWithoutStretching) {
    HeadlessFrame ui;
    installTheme(workspaceTheme());
    struct Case {
        const char* name;
        int width, height;
        ImVec2 min, max; // the box is 300 x 148 at (10, 10)
    };
    // The smaller of the two ratios is the scale, and the rest is split evenly. For 50 x 200 it is
    // 148 / 200 = 0.74, giving 37 wide with 131.5 free on either side: 10 + 131.5 = 141.5 to
    // 178.5. For 600 x 148 it is 0.5, giving 74 high with 37 above and below: 47 to 121.
    const Case cases[] = {
        {"tall and narrow: bars at the sides", 50, 200, {141.5f, 10}, {178.5f, 158}},
        {"wide: bars above and below", 600, 148, {10, 47}, {310, 121}},
        {"the box's own shape", 300, 148, {10, 10}, {310, 158}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagePreviewState state;
        setResult(state, picture(c.width, c.height), std::nullopt);
        ui.frame([&] {
            ImGui::SetCursorScreenPos(ImVec2(10, 10));
            dicomImageView(state, "DICOM 首帧快速预览", 148, 300);
        });
        // Rounded corners carry half a pixel of anti-aliasing fringe.
        const ImRect drawn = drawnPicture(state.bitmap->texture());
        // The tolerance is the half pixel of fringe plus a little for rounding.
        EXPECT_NEAR(drawn.Min.x, c.min.x, 0.51);
        EXPECT_NEAR(drawn.Min.y, c.min.y, 0.51);
        EXPECT_NEAR(drawn.Max.x, c.max.x, 0.51);
        EXPECT_NEAR(drawn.Max.y, c.max.y, 0.51);
        EXPECT_TRUE(drawnColour(IM_COL32(0x12, 0x17, 0x22, 0xFF))) << "dark behind a picture";
    }

    imagePreviewState empty{.loading = true};
    // A new frame replaces the draw data, so the dark colour from the loop cannot leak into the
    // checks below.
    ui.frame([&] { dicomImageView(empty, "DICOM 首帧快速预览", 148, 300); });
    EXPECT_TRUE(drawnColour(IM_COL32(0xF6, 0xF8, 0xFB, 0xFF))) << "light while there is none";
    EXPECT_FALSE(drawnColour(IM_COL32(0x12, 0x17, 0x22, 0xFF)));
}

TEST_F(ImageViews, APanelTextLongerThanFiveLinesIsCutToFive) {
    HeadlessFrame ui;
    std::string longText;
    for (int i = 0; i < 40; ++i)
        longText += "word" + std::to_string(i) + " ";
    std::string lines;
    // wrapText runs inside a frame because measuring text needs ImGui's current font.
    ui.frame([&] { lines = wrapText({11}, longText, 300 - 24, 5); });
    // Five lines are separated by four line breaks.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    // The ellipsis takes three bytes in UTF-8, so the tail is cut by the string's size and not by
    // one character.
    EXPECT_EQ(lines.substr(lines.size() - std::string("…").size()), "…");
    // A text that fits keeps its own line break and gets no ellipsis.
    ui.frame([&] { lines = wrapText({11}, "一行\n两行", 300 - 24, 5); });
    EXPECT_EQ(lines, "一行\n两行");
}

} // namespace
} // namespace tagwright
