/*
 * Checks the workspace theme entry by entry: the colours and sizes it sets itself against fixed
 * values, and a list of other entries for equality with the light theme.
 */
#include "theme.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace tagwright {
namespace {

TEST(WorkspaceTheme, ReplacesOnlyItsOwnEntriesOfTheLightTheme) {
    const Theme light = lightTheme();
    const Theme theme = workspaceTheme();
    auto same = [](const ImVec4& a, const ImVec4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    EXPECT_TRUE(same(theme.text, inkColor));
    EXPECT_TRUE(same(theme.accent, accentColor));
    // The alpha is a float fraction of 1, so it is scaled back to the 0 to 255 range and compared
    // with 33 within a small tolerance.
    EXPECT_NEAR(theme.textSelection.w * 255, 33, 1e-3);
    EXPECT_EQ(theme.cornerRadius, 8);
    EXPECT_EQ(theme.spacingUnit, 4.5f);
    EXPECT_EQ(theme.fontSize, 15);
    for (auto [a, b] : {std::pair{theme.danger, light.danger},
                        {theme.warning, light.warning},
                        {theme.focus, light.focus},
                        {theme.accentText, light.accentText},
                        {theme.inverseText, light.inverseText},
                        {theme.scrollBar, light.scrollBar}})
        EXPECT_TRUE(same(a, b));
    EXPECT_EQ(theme.fontFamily, light.fontFamily);
    EXPECT_EQ(theme.dark, light.dark);
}

} // namespace
} // namespace tagwright
