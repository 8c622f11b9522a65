// Any bytes through the reader and the first-frame preview, native and compressed: an image or
// one sentence, never a crash; an image has the size and layout it claims.
#include "document_gate.hpp"
#include "image.hpp"

#include <cstdlib>

using namespace tagwright::dicomcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = parseDocument(std::make_shared<const FileBytes>(data, data + size));
    if (!doc)
        return 0;
    const auto image = previewDocument(*doc);
    if (!image) {
        if (image.error().message.empty())
            std::abort();
        return 0;
    }
    const bool gray = image->Kind == PreviewImageKind::Gray;
    if (image->Width < 1 || image->Height < 1 ||
        !previewSizeFits(static_cast<std::uint32_t>(image->Height),
                         static_cast<std::uint32_t>(image->Width)) ||
        image->Pixels.size() != static_cast<std::size_t>(image->Width) *
                                    static_cast<std::size_t>(image->Height) * (gray ? 1u : 4u))
        std::abort();
    if (!gray) {
        for (std::size_t i = 3; i < image->Pixels.size(); i += 4) {
            if (image->Pixels[i] != 255)
                std::abort();
        }
    }
    return 0;
}
