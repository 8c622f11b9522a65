// The engine's operations: each takes its lock and hands over to the file of its subject (scan,
// preview, batch_write, inspect, image, single_file).
#include "dicomcore/engine.hpp"

#include "batch_write.hpp"
#include "dicomcore/json_answer.hpp"
#include "engine_state.hpp"
#include "image.hpp"
#include "inspect.hpp"
#include "json_text.hpp"
#include "preview.hpp"
#include "scan.hpp"
#include "single_file.hpp"

#include <malloc.h>
#include <new>
#include <utility>

namespace tagwright::dicomcore {
namespace {

// Whole files are read into buffers of their own size, many at once on the workers. glibc raises
// its threshold for giving a large allocation a mapping of its own to the size of the largest one
// freed, and from then on keeps freed buffers of that size in each thread's arena: with 32 files
// in flight the process kept hundreds of megabytes beyond the bytes that its budget counts. A
// fixed threshold gives every buffer of 1 MiB or more a mapping of its own, returned when freed.
// Fixing it also stops the trim threshold from following it: left at its 128 KiB, every arena
// would give back and fault in again the buffers of small files, file after file, so an arena
// keeps up to 8 MiB free at its top.
void returnLargeBuffersWhenFreed() {
#if defined(__GLIBC__)
    static const bool once =
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1 && ::mallopt(M_TRIM_THRESHOLD, 8 << 20) == 1;
    (void)once;
#endif
}

} // namespace

Engine::Engine() : m_state(std::make_unique<engineState>()) {
    returnLargeBuffersWhenFreed();
}

Engine::~Engine() = default;

std::unique_ptr<Engine> New() {
    return std::unique_ptr<Engine>(new Engine());
}

engineState& stateOf(Engine& engine) {
    return *engine.m_state;
}

// ---- Batch operations, under the engine lock --------------------------------------------------

Result<nlohmann::json> readJsonAnswer(const JsonAnswer& answer) {
    return readJsonText(answer.text);
}

Result<JsonAnswer> Engine::Scan(const std::vector<std::string>& paths, bool recursive) {
    const std::lock_guard lock(m_state->mu);
    // Before the scans are replaced: the approval's plans refer to the records of its scan.
    m_state->approved.reset();
    TW_TRY_ASSIGN(std::string answer,
                  scanSources(m_state->sessions, paths, recursive, m_state->workers));
    return JsonAnswer{std::move(answer)};
}

Result<JsonAnswer> Engine::CommonTags(const std::string& scanId, const std::string& query) {
    const std::lock_guard lock(m_state->mu);
    TW_TRY_ASSIGN(std::string answer, commonTags(m_state->sessions, scanId, query));
    return JsonAnswer{std::move(answer)};
}

void Engine::InvalidatePreview() {
    const std::lock_guard lock(m_state->mu);
    m_state->approved.reset();
}

Result<JsonAnswer> Engine::Preview(JobRequest request) {
    const std::lock_guard lock(m_state->mu);
    m_state->approved.reset();
    TW_TRY_ASSIGN(previewOutcome outcome, previewJob(m_state->sessions, request, m_state->workers));
    m_state->approved.emplace(std::move(outcome.approved));
    return JsonAnswer{std::move(outcome.answer)};
}

Result<JsonAnswer> Engine::Execute(JobRequest request) {
    const std::lock_guard lock(m_state->mu);
    // Every batch write consumes the approval, whatever happens next.
    std::optional<approval> taken = std::exchange(m_state->approved, std::nullopt);
    TW_TRY_ASSIGN(const nlohmann::json answer,
                  executeJob(m_state->sessions, std::move(taken), request, m_state->writers,
                             m_state->writtenHook));
    return JsonAnswer{compactJsonText(answer, StringEscapes::exact)};
}

// ---- Tag lists and images, without a lock -----------------------------------------------------

Result<TagPreview> Engine::InspectFile(const std::string& path) {
    return inspectFile(path);
}

Result<PreviewImage> Engine::PreviewImageFile(const std::string& path) {
    // The renderers' arithmetic is bounded, but their buffers (up to 64 MiB) can still fail to
    // allocate; that must not escape as an exception.
    try {
        return previewImageFile(path);
    } catch (const std::bad_alloc&) {
        return Error{"内存不足，无法生成图像预览；文件保持不变"};
    }
}

// ---- Single-file editing ------------------------------------------------------------------------

Result<SingleFileEditSnapshot> Engine::OpenSingleFileEdit(const std::string& path) const {
    return openSingleFileEdit(path);
}

Status Engine::ValidateSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                                       std::string_view value) const {
    return validateSingleFileValue(snapshot, tag, value);
}

SingleFileSaveAnswer Engine::SaveSingleFile(SingleFileSaveRequest request) {
    const std::lock_guard lock(m_state->saveMu);
    return saveSingleFile(request);
}

} // namespace tagwright::dicomcore
