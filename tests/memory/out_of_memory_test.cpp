// The engine's answers when one file's work runs out of memory. An allocation cannot be made to
// fail from outside, so this program replaces the global operator new with one that fails a
// single armed allocation; that is why these tests live apart from the engine's other tests,
// which keep the sanitizers' own operator new and its checks.
#include "dicomcore/engine.hpp"
#include "engine_state.hpp"
#include "support/dicom_bytes.hpp"
#include "support/engine_answers.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <new>

namespace {

// While armed with a size, the first allocation of at least that size fails, except one of
// exactly `spared` bytes.
std::atomic<std::size_t> failAtLeast{0};
std::atomic<std::size_t> spared{0};
std::atomic<bool> failed{false};

void* allocate(std::size_t size) {
    const std::size_t armed = failAtLeast.load();
    if (armed != 0 && size >= armed && size != spared.load() && !failed.exchange(true))
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

} // namespace

// Every form that is not over-aligned, so that whatever one of them allocates another one frees
// (the sanitizers check that pairs match); only the throwing forms fail when armed.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;
namespace fs = std::filesystem;

// A file of about 1 MiB (1024 x 1024 pixels of 8 bits): larger than anything else the preview
// of these files allocates.
Bytes largeFile() {
    auto us = [](std::uint16_t v) {
        Bytes b;
        putU16(b, v);
        return b;
    };
    Bytes pixels(1024 * 1024);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7);
    return part10(
        kExplicitLE,
        cat({explicitElement(0x00080005u, "CS", "ISO_IR 192"),
             explicitElement(0x00080016u, "UI", kCTImageStorage),
             explicitElement(0x00080018u, "UI", "1.2.826.0.1.3680043.2.1125.31"),
             explicitElement(0x00100010u, "PN", "Doe^Jane"),
             explicitElement(0x00280002u, "US", us(1)),
             explicitElement(0x00280004u, "CS", "MONOCHROME2"),
             explicitElement(0x00280010u, "US", us(1024)),
             explicitElement(0x00280011u, "US", us(1024)),
             explicitElement(0x00280100u, "US", us(8)), explicitElement(0x00280101u, "US", us(8)),
             explicitElement(0x00280102u, "US", us(7)), explicitElement(0x00280103u, "US", us(0)),
             explicitElement(0x7FE00010u, "OB", pixels)}));
}

// One file's plan fails to allocate while the others are planned beside it: the preview answers
// with one sentence, as a file that fails to read does, leaves no approval, and the engine
// previews again as soon as memory is there.
TEST(OutOfMemory, APreviewWhoseFileRunsOutOfMemoryAnswersWithASentence) {
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        dir.write("src/a.dcm", sampleFile({.instanceUid = "1.2.3.1", .pixelSeed = 1}));
        const Bytes large = largeFile();
        dir.write("src/b.dcm", large);
        for (int i = 0; i < 6; ++i)
            dir.write("src/c" + std::to_string(i) + ".dcm",
                      sampleFile({.instanceUid = "1.2.3.5" + std::to_string(i)}));
        auto engine = New();
        stateOf(*engine).workers = workers;
        const auto scan = engine->Scan({(dir / "src").string()}, true);
        ASSERT_TRUE(scan) << scan.error().message;
        // The edit keeps the file's size, so that its output's bytes gathered in one buffer
        // are the allocation aimed at; reading the source takes one byte more.
        Rule rule;
        rule.ID = "r1";
        rule.TargetTag = "00100010";
        rule.Action = "set";
        rule.Value = "Roe^Jane";
        JobRequest request{.ScanID = answerValue(scan)["scanId"],
                           .Sources = answerValue(scan)["sources"].get<std::vector<std::string>>(),
                           .Rules = std::vector<Rule>{rule},
                           .OutputDir = (dir / "out").string(),
                           .PreserveStructure = true,
                           .ConflictStrategy = "error"};

        failed = false;
        spared = large.size() + 1;
        failAtLeast = large.size();
        Result<JsonAnswer> answer = Error{"not answered"};
        EXPECT_NO_THROW(answer = engine->Preview(request));
        failAtLeast = 0;
        EXPECT_TRUE(failed) << "no allocation of the file's size was made";
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "内存不足，无法预览此文件");
        EXPECT_FALSE(engine->Execute(request)) << "no approval after a failed preview";

        const auto again = engine->Preview(request);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(answerValue(again)["stats"]["total"], 8);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

} // namespace
} // namespace tagwright::dicomcore
