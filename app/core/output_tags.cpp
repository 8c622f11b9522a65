/*
 * Lets the result page read back what a batch wrote: it narrows the result's files to those with
 * an output path, loads the tags and the first frame of one of them, and searches the loaded rows.
 * The tags come through `inspectOutput` and the frame through `inspectImage`, two callbacks that
 * answer separately into `w.outputTags`. Both answers carry the request number taken when the load
 * began, so one that arrives after a newer load is dropped. A search needs the rows described
 * first, since the positions it finds index the preview's rows.
 */
#include "core/output_tags.hpp"

#include "core/image_reader.hpp"
#include "core/strings.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

namespace tagwright {

using dicomcore::TagPreview;
using dicomcore::TagValue;

namespace {

// Whether an answer for the load numbered `request` of `path` still counts.
bool stillWanted(const Workspace& w, std::uint64_t request, const std::string& path) {
    // Loading the same path again takes a new number, so the path alone would not tell two loads
    // apart. The last test drops an answer whose result has gone in the meantime.
    return w.outputTags.request == request && w.outputTags.path == path && canInspectOutput(w);
}

} // namespace

std::vector<workspaceOutputFile> outputFiles(const Workspace& w) {
    std::vector<workspaceOutputFile> files;
    if (!w.result || w.result->Succeeded == 0 || w.demo)
        return files;
    for (const auto& file : w.result->Files)
        if (!trimBlanks(file.OutputPath).empty())
            files.push_back(file);
    return files;
}

// True exactly when `outputFiles` would return a list that is not empty, but without copying the
// files. The conditions of the two must change together.
bool canInspectOutput(const Workspace& w) {
    if (!w.result || w.result->Succeeded == 0 || w.demo)
        return false;
    return std::any_of(
        w.result->Files.begin(), w.result->Files.end(),
        [](const workspaceOutputFile& f) { return !trimBlanks(f.OutputPath).empty(); });
}

// Position 0 with the relative path "a/b.dcm" gives "1 · a/b.dcm". The number keeps the labels
// apart when two files share a name.
std::string outputFileChoice(std::size_t position, const workspaceOutputFile& file) {
    return std::to_string(position + 1) + " · " +
           (file.RelativePath.empty() ? baseName(file.OutputPath) : file.RelativePath);
}

void showOutputTags(Workspace& w) {
    assertUiThread(w);
    const std::vector<workspaceOutputFile> files = outputFiles(w);
    if (files.empty())
        return;
    w.outputTags.visible = true;
    // A file chosen earlier keeps its rows or its error; nothing is read again.
    if (!w.outputTags.path.empty())
        return;
    w.outputTags.choice = outputFileChoice(0, files.front());
    loadOutputTags(w, files.front().OutputPath);
}

void loadOutputTags(Workspace& w, const std::string& path) {
    assertUiThread(w);
    const std::vector<workspaceOutputFile> files = outputFiles(w);
    // Paths are compared as stored, without trimming, so the caller passes an `OutputPath` just as
    // the result holds it.
    const bool current = std::any_of(files.begin(), files.end(), [&](const workspaceOutputFile& f) {
        return f.OutputPath == path;
    });
    if (!current || !w.inspectOutput)
        return;
    outputTagState& tags = w.outputTags;
    // Raised before either read starts: from here on, answers to earlier loads fail `stillWanted`.
    const std::uint64_t request = ++tags.request;
    tags.path = path;
    tags.err.clear();
    tags.loading = true;
    tags.preview.reset();
    tags.list = {};
    loadOutputImage(w, path, request);
    // The path is captured by value because the answer may come after the caller's string is gone.
    // `w` is captured by reference and has to outlive the read.
    w.inspectOutput(path, [&w, request, path](std::optional<TagPreview> list, Failure error) {
        assertUiThread(w);
        if (!stillWanted(w, request, path))
            return;
        outputTagState& answered = w.outputTags;
        answered.loading = false;
        // An error wins over a list, and an answer with neither gets a message too, so a wanted
        // answer ends in rows or in a text.
        if (error)
            answered.err = "无法读取输出文件：" + error->message;
        else if (list)
            answered.preview = std::move(list);
        else
            answered.err = "输出文件没有可预览的 Tag。";
    });
}

void loadOutputImage(Workspace& w, const std::string& path, std::uint64_t request) {
    assertUiThread(w);
    // Emptied even when no image reader is bound, so that the previous file's frame does not stay
    // beside the new tags.
    w.outputTags.image = {};
    if (!w.inspectImage)
        return;
    w.outputTags.image.loading = true;
    w.inspectImage(path, [&w, request, path](std::shared_ptr<const Bitmap> bitmap, Failure error) {
        assertUiThread(w);
        if (stillWanted(w, request, path))
            setResult(w.outputTags.image, std::move(bitmap), std::move(error));
    });
}

void openResultDirectory(Workspace& w) {
    assertUiThread(w);
    if (!canInspectOutput(w) || !w.busy.empty() || !w.openOutputPath)
        return;
    const std::string folder = w.result->OutputDir;
    std::optional<std::string> error;
    std::error_code code;
    // Checked first, so that `openOutputPath` is called only for a folder that is still there and
    // still a directory. The overload with an error code reports a failure of the system call
    // without throwing it.
    const auto status = std::filesystem::status(folder, code);
    if (code)
        error = code.message();
    else if (!std::filesystem::is_directory(status))
        error = "保存位置已不是目录";
    else
        error = w.openOutputPath(folder);
    if (error)
        w.err = "无法打开输出目录：" + *error;
    else
        w.err.clear();
}

// Adds one row to each of the two texts per preview row. Both have to be empty at the start, or
// the positions found would no longer match `preview.Rows`.
void describeOutputRows(const TagPreview& preview, SearchTexts& texts, SearchTexts& identities) {
    for (const TagValue& row : preview.Rows) {
        texts.addRow({row.Path, row.Tag, row.Keyword, row.VR, row.Value});
        identities.addRow({tagIdentity(row.Tag)});
    }
}

std::vector<std::size_t> findOutputRows(const SearchTexts& texts, const SearchTexts& identities,
                                        std::string_view query) {
    // A blank query, or one that is blank as a tag ("(,)"), is found in every row.
    const std::string text = searchQuery(query);
    // The query is stripped like the stored tags, so "(0010,0010)" and "0010 0010" both look for
    // "00100010".
    const std::string identity = searchQuery(tagIdentity(std::string(query)));
    if (text.empty() || identity.empty())
        return texts.find({});
    const std::vector<std::size_t> byText = texts.find(text);
    const std::vector<std::size_t> byTag = identities.find(identity);
    std::vector<std::size_t> found;
    found.reserve(byText.size() + byTag.size());
    // `set_union` needs both lists in ascending order and takes a row found in both once: {1, 4}
    // and {2, 4} give {1, 2, 4}.
    std::set_union(byText.begin(), byText.end(), byTag.begin(), byTag.end(),
                   std::back_inserter(found));
    return found;
}

// The pointers lead into `preview` and hold only while its rows stay unchanged.
std::vector<const TagValue*> matchingOutputRows(const TagPreview& preview, std::string_view query) {
    SearchTexts texts, identities;
    describeOutputRows(preview, texts, identities);
    std::vector<const TagValue*> found;
    for (std::size_t i : findOutputRows(texts, identities, query))
        found.push_back(&preview.Rows[i]);
    return found;
}

const std::vector<std::string>& outputChoiceLabels(Workspace& w) {
    outputTagState& tags = w.outputTags;
    if (!canInspectOutput(w)) {
        // The remembered positions go together with the labels, so that neither outlives the
        // result they were made from.
        tags.files = {};
        tags.choices.clear();
        return tags.choices;
    }
    const std::vector<workspaceOutputFile>& written = w.result->Files;
    if (tags.files.refresh(written, "", [&] {
            std::vector<std::size_t> kept;
            for (std::size_t i = 0; i < written.size(); ++i)
                if (!trimBlanks(written[i].OutputPath).empty())
                    kept.push_back(i);
            return kept;
        })) {
        tags.choices.clear();
        tags.choices.reserve(tags.files.positions.size());
        // `positions` index the result's files, while the number in a label counts the kept ones:
        // when files 0 and 2 are kept, file 2 gets the number 2.
        for (std::size_t i = 0; i < tags.files.positions.size(); ++i)
            tags.choices.push_back(outputFileChoice(i, written[tags.files.positions[i]]));
    }
    return tags.choices;
}

} // namespace tagwright
