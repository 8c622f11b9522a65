// The fonts with the real font file: glyphs rasterised the first time a frame shows them stand and
// draw as the toolkit's own, made before the first frame, would.
#include "fonts.hpp"
#include "image_file.hpp"
#include "shell.hpp"
#include "theme.hpp"
#include "window_steps.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tagwright {
namespace {

using platform::FontLibrary;

constexpr ImWchar kCjkFrom = 0x4E00, kCjkTo = 0x55FF; // beside the program's own characters

// A plan that rasterises the Western scripts and a block of CJK before the first frame, as the
// toolkit builds any atlas, and the plan the program runs with, which makes them when shown.
platform::FontPlan earlyPlan() {
    platform::FontPlan plan = workspaceFontPlan();
    plan.earlyGlyphs = {0x0020, 0x052F, 0x2000, 0x206F, kCjkFrom, kCjkTo, 0xFFFD, 0xFFFD, 0};
    return plan;
}

std::string utf8(unsigned c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(Fonts, EveryKnownGlyphStandsWhereTheToolkitsOwnBuildPutsIt) {
    FontLibrary early, late;
    ASSERT_EQ(early.build(earlyPlan()), std::nullopt);
    ASSERT_EQ(late.build(workspaceFontPlan()), std::nullopt);
    struct Pair {
        const char* name;
        ImFont* early;
        ImFont* late;
    };
    std::vector<Pair> fonts;
    for (float size : {9.0f, 15.0f, 27.0f, 38.0f})
        fonts.push_back({"text", early.pick(size, "").font, late.pick(size, "").font});
    for (float size : {10.0f, 12.0f})
        fonts.push_back({"mono", early.pickMono(size, "").font, late.pickMono(size, "").font});
    for (float size : {12.0f, 13.0f, 14.0f})
        fonts.push_back({"full", early.pickFull(size).font, late.pickFull(size).font});
    for (const Pair& p : fonts) {
        ASSERT_NE(p.early, nullptr);
        ASSERT_NE(p.late, nullptr);
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.early->FontSize));
        EXPECT_EQ(p.early->FontSize, p.late->FontSize);
        EXPECT_EQ(p.early->FallbackChar, p.late->FallbackChar);
        EXPECT_EQ(p.early->EllipsisChar, p.late->EllipsisChar);
        EXPECT_EQ(p.early->DotChar, p.late->DotChar);
        int known = 0;
        for (unsigned c = 0x20; c <= 0xFFFD; ++c) {
            const ImFontGlyph* a = p.early->FindGlyphNoFallback(static_cast<ImWchar>(c));
            const ImFontGlyph* b = p.late->FindGlyphNoFallback(static_cast<ImWchar>(c));
            ASSERT_EQ(a != nullptr, b != nullptr) << std::hex << c;
            if (!a)
                continue;
            ++known;
            ASSERT_TRUE(a->X0 == b->X0 && a->Y0 == b->Y0 && a->X1 == b->X1 && a->Y1 == b->Y1 &&
                        a->AdvanceX == b->AdvanceX && a->Visible == b->Visible)
                << std::hex << c;
            ASSERT_EQ(p.early->GetCharAdvance(static_cast<ImWchar>(c)),
                      p.late->GetCharAdvance(static_cast<ImWchar>(c)));
        }
        EXPECT_GT(known, std::string(p.name) == "full" ? 20000 : 500);
    }
    // Which font draws a text follows from what the fonts know, not from what is made yet.
    for (const char* text : {"Jérôme Ωμέγα Жуков", "王小東 鑫淼", "编辑规则"})
        for (float size : {12.0f, 15.0f, 22.0f}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(early.pick(size, text).font->FontSize, late.pick(size, text).font->FontSize);
            EXPECT_EQ(platform::fontCovers(*early.pick(size, text).font, text),
                      platform::fontCovers(*late.pick(size, text).font, text));
        }
}

// One frame of text in every kind of font, in scripts made when shown: shapes drawn from a value
// atlas before its glyphs, a text clipped through its glyphs, and two thousand CJK glyphs that
// make the value atlas grow several times within the frame.
struct Drawn {
    platform::RgbaImage picture;
    int firstRows = 0, lastRows = 0; // of the size-12 value atlas, before and after
};

Drawn draw(const platform::FontPlan& plan) {
    platform::Shell shell;
    shell.setFonts(plan);
    std::string grid;
    for (unsigned c = kCjkFrom; c < kCjkFrom + 2000; ++c)
        grid += utf8(c) + ((c - kCjkFrom) % 80 == 79 ? "\n" : "");
    Drawn drawn;
    // Nothing is drawn until the capture is asked for: the captured frame is the first to show
    // any of the glyphs, so it is the one that makes them.
    std::atomic<bool> armed{false};
    auto content = [&] {
        const FontLibrary& fonts = *platform::activeFonts();
        platform::beginContentArea("fonts", IM_COL32_WHITE);
        if (!armed) {
            platform::endContentArea();
            return;
        }
        ImDrawList* list = ImGui::GetWindowDrawList();
        auto text = [&](ImFont* font, ImVec2 at, const std::string& s) {
            ImGui::PushFont(font);
            list->AddText(at, IM_COL32(20, 24, 30, 255), s.c_str());
            ImGui::PopFont();
        };
        const std::string western = "Jérôme Łódź Ωμέγα Жуков “Æther” — ÿßœŋƒ";
        text(fonts.pick(15, western).font, ImVec2(10, 10), western);
        text(fonts.pick(27, western).font, ImVec2(10, 32), western);
        text(fonts.pickMono(11, "Łódź Ωμέγα").font, ImVec2(10, 72), "Łódź Ωμέγα");
        text(fonts.pickFull(13).font, ImVec2(10, 90), "王小東 北京协和医院 龘靐齉 鑫淼焱 ÿ");
        ImFont* value = fonts.pickFull(12).font;
        ImGui::PushFont(value); // the white pixel and the lines of the value atlas
        list->AddRectFilled(ImVec2(600, 10), ImVec2(700, 40), IM_COL32(57, 116, 222, 255), 6);
        list->AddLine(ImVec2(600, 50), ImVec2(700, 58), IM_COL32(20, 24, 30, 255), 1);
        list->AddCircle(ImVec2(740, 40), 18, IM_COL32(20, 24, 30, 255), 0, 1.5f);
        // Clipped through the middle of the last glyph, and of the line.
        const char* clipped = "乙乚乛乜九乞也习";
        const float seven = value->CalcTextSizeA(12, FLT_MAX, 0, clipped, clipped + 21).x;
        const float all = value->CalcTextSizeA(12, FLT_MAX, 0, clipped).x;
        const ImVec4 clip(10, 112, 10 + (seven + all) / 2, 119.5f);
        value->RenderText(list, 12, ImVec2(10, 112), IM_COL32(20, 24, 30, 255), clip, clipped,
                          nullptr, 0, true);
        list->AddText(value, 12, ImVec2(10, 136), IM_COL32(20, 24, 30, 255), grid.c_str());
        ImGui::PopFont();
        platform::endContentArea();
        drawn.lastRows = value->ContainerAtlas->TexHeight;
        if (!drawn.firstRows)
            drawn.firstRows = drawn.lastRows;
    };
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "fonts";
        options.width = 1100;
        options.height = 900;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        if (!win) {
            error = "no window";
            shell.quit();
            return;
        }
        shell.tasks().start([&, win] {
            // Armed once the first frames are over and the window rests, so the capture's are
            // the first frames to draw the text.
            if (!testing::waitUntilAtRest(testing::uiThread(shell)))
                error = "the window never came to rest";
            armed = true;
            auto capture = win->capturePng();
            if (error.empty())
                error = capture.error;
            if (error.empty())
                if (auto image = platform::decodePng(capture.png))
                    drawn.picture = std::move(*image);
            shell.post([&] { shell.quit(); });
        });
    });
    EXPECT_EQ(shell.run(), std::nullopt);
    EXPECT_EQ(error, "");
    return drawn;
}

TEST(FontsWindow, GlyphsMadeWhenFirstShownDrawAsThoseMadeBeforeTheFirstFrame) {
    const Drawn early = draw(earlyPlan());
    const Drawn late = draw(workspaceFontPlan());
    ASSERT_EQ(early.picture.width, 1100);
    ASSERT_EQ(late.picture.width, early.picture.width);
    ASSERT_EQ(late.picture.height, early.picture.height);
    EXPECT_GT(late.lastRows, 4 * late.firstRows) << "the value atlas grew in the captured frame";

    // Where a glyph lies in its texture changes its coordinates in the last bits, which the
    // renderer's filtering may round differently at the edges of glyphs: a few levels, never a
    // missing or misplaced glyph.
    int inked = 0, differing = 0, worst = 0;
    for (std::size_t i = 0; i < early.picture.pixels.size(); i += 4) {
        int d = 0;
        for (std::size_t k = 0; k < 3; ++k)
            d = std::max(d, std::abs(early.picture.pixels[i + k] - late.picture.pixels[i + k]));
        inked += early.picture.pixels[i] != 255;
        differing += d > 0;
        worst = std::max(worst, d);
    }
    EXPECT_GT(inked, 60000);
    EXPECT_LE(worst, 8);
    EXPECT_LT(differing, inked / 200);
}

} // namespace
} // namespace tagwright
