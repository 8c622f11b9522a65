// Builds without OpenJPEG: the hook decodes nothing, and a monochrome JPEG 2000 file that passes
// every check before it answers the hook's sentence inside the wrap.
#include "compressed_jpeg2000.hpp"
#include "image.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace tagwright::dicomcore;

TEST(JPEG2000WithoutOpenJPEG, RefusesEveryFrameWithTheHooksSentence) {
    const std::string pydicom = std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/";
    const auto image = previewImageFile(pydicom + "MR_small_jp2klossless.dcm");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message,
              "此平台暂不支持 JPEG 2000 图像预览；仍可查看和修改 Tag，导出保留原像素");
    const auto colour = previewImageFile(pydicom + "SC_rgb_gdcm_KY.dcm");
    ASSERT_FALSE(colour);
    EXPECT_EQ(colour.error().message,
              "JPEG 2000 快速预览暂只支持 MONOCHROME 灰度图像；仍可查看和修改 Tag");
}
