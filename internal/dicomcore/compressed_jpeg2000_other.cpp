// The JPEG 2000 hook of builds without OpenJPEG: every JPEG 2000 first frame is refused.
#include "compressed_jpeg2000.hpp"

namespace tagwright::dicomcore {

Result<FileBytes> decodeJPEG2000Frame(ByteView, const jpeg2000Layout&) {
    return Error{"此平台暂不支持 JPEG 2000 图像预览"};
}

} // namespace tagwright::dicomcore
