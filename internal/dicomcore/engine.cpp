// The engine's operations: each takes its lock and hands over to the file of its subject (scan,
// preview, batch_write, inspect, image, single_file).
#include "dicomcore/engine.hpp"

#include "batch_write.hpp"
#include "engine_state.hpp"
#include "image.hpp"
#include "inspect.hpp"
#include "preview.hpp"
#include "scan.hpp"
#include "single_file.hpp"

#include <new>
#include <utility>

namespace tagwright::dicomcore {

namespace {

using json = nlohmann::json;

} // namespace

Engine::Engine() : m_state(std::make_unique<engineState>()) {}

Engine::~Engine() = default;

std::unique_ptr<Engine> New() {
    return std::unique_ptr<Engine>(new Engine());
}

engineState& stateOf(Engine& engine) {
    return *engine.m_state;
}

// ---- Batch operations, under the engine lock --------------------------------------------------

Result<json> Engine::Scan(const std::vector<std::string>& paths, bool recursive) {
    const std::lock_guard lock(m_state->mu);
    m_state->approved.reset();
    return scanSources(m_state->sessions, paths, recursive, m_state->workers);
}

Result<json> Engine::CommonTags(const std::string& scanId, const std::string& query) {
    const std::lock_guard lock(m_state->mu);
    return commonTags(m_state->sessions, scanId, query);
}

void Engine::InvalidatePreview() {
    const std::lock_guard lock(m_state->mu);
    m_state->approved.reset();
}

Result<json> Engine::Preview(JobRequest request) {
    const std::lock_guard lock(m_state->mu);
    m_state->approved.reset();
    TW_TRY_ASSIGN(previewOutcome outcome, previewJob(m_state->sessions, request, m_state->workers));
    m_state->approved = std::move(outcome.approved);
    return std::move(outcome.answer);
}

Result<json> Engine::Execute(JobRequest request) {
    const std::lock_guard lock(m_state->mu);
    // Every batch write consumes the approval, whatever happens next.
    std::optional<approval> taken = std::exchange(m_state->approved, std::nullopt);
    return executeJob(m_state->sessions, std::move(taken), request, m_state->workers);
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
