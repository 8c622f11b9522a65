// The workspace's typed copies of the engine's answers to Scan, CommonTags, Preview and Execute,
// and decodeModel, which fills them. Each field is read from the member the engine's writer
// names with the same constant (dicomcore/answer_names.hpp), so the two sides cannot disagree.
#pragma once

#include "dicomcore/answer_names.hpp"
#include "dicomcore/engine.hpp"  // JsonAnswer
#include "dicomcore/records.hpp" // with the engine's Status

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// The tag texts of one file: tag text to display text, in the order of the tag texts, each tag
// once. A scan holds a hundred or more per file and only the demonstration views read them, so
// they live in one buffer per file rather than as a map of strings.
class TagTexts {
public:
    struct Entry {
        std::string_view first;  // the tag text
        std::string_view second; // its display text
    };

    TagTexts() = default;
    // In any order; of a tag given twice the first counts, as a map's insertion keeps it.
    TagTexts(std::initializer_list<Entry> entries);
    explicit TagTexts(std::vector<Entry> entries);

    class const_iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        Entry operator*() const { return m_texts->entry(m_index); }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        friend class TagTexts;
        const_iterator(const TagTexts* texts, std::size_t index) : m_texts(texts), m_index(index) {}
        const TagTexts* m_texts = nullptr;
        std::size_t m_index = 0;
    };

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::size_t size() const { return m_ends.size() / 2; }
    bool empty() const { return m_ends.empty(); }
    // The display text of `tag`, none when the file has no such tag.
    std::optional<std::string_view> find(std::string_view tag) const;
    // The same, throwing std::out_of_range when the file has no such tag.
    std::string_view at(std::string_view tag) const;

    bool operator==(const TagTexts&) const = default;

private:
    Entry entry(std::size_t index) const;

    std::string m_bytes;               // each tag text, then its display text, in order
    std::vector<std::uint32_t> m_ends; // where each of them ends in m_bytes
};

// One candidate file of a scan.
struct workspaceFile {
    std::string ID;
    std::string Path;
    std::string FileName;
    std::string RelativePath;
    std::int64_t Size = 0;
    bool Valid = false;
    std::string Status;
    std::string Error;
    std::string Warning;
    std::string Modality;
    std::string PatientName;
    std::string PatientID;
    std::string SeriesDescription;
    TagTexts Tags;

    bool operator==(const workspaceFile&) const = default;
};

template <class R, class F> void visitFileMembers(R& r, F&& visit) {
    visit(dicomcore::answer::file::id, r.ID);
    visit(dicomcore::answer::file::path, r.Path);
    visit(dicomcore::answer::file::fileName, r.FileName);
    visit(dicomcore::answer::file::relativePath, r.RelativePath);
    visit(dicomcore::answer::file::size, r.Size);
    visit(dicomcore::answer::file::valid, r.Valid);
    visit(dicomcore::answer::file::status, r.Status);
    visit(dicomcore::answer::file::error, r.Error);
    visit(dicomcore::answer::file::warning, r.Warning);
    visit(dicomcore::answer::file::modality, r.Modality);
    visit(dicomcore::answer::file::patientName, r.PatientName);
    visit(dicomcore::answer::file::patientId, r.PatientID);
    visit(dicomcore::answer::file::seriesDescription, r.SeriesDescription);
    visit(dicomcore::answer::file::tags, r.Tags);
}

// The answer of Scan.
struct workspaceScan {
    std::string ScanID;
    std::vector<std::string> Sources;
    std::int64_t Total = 0;
    std::int64_t Valid = 0;
    std::int64_t Unreadable = 0;
    std::int64_t WarningCount = 0;
    std::int64_t Studies = 0;
    std::int64_t Series = 0;
    std::vector<workspaceFile> Files;
    std::vector<std::string> Warnings;

    bool operator==(const workspaceScan&) const = default;
};

template <class R, class F> void visitScanMembers(R& r, F&& visit) {
    visit(dicomcore::answer::scan::scanId, r.ScanID);
    visit(dicomcore::answer::scan::sources, r.Sources);
    visit(dicomcore::answer::scan::total, r.Total);
    visit(dicomcore::answer::scan::valid, r.Valid);
    visit(dicomcore::answer::scan::unreadable, r.Unreadable);
    visit(dicomcore::answer::scan::warningCount, r.WarningCount);
    visit(dicomcore::answer::scan::studies, r.Studies);
    visit(dicomcore::answer::scan::series, r.Series);
    visit(dicomcore::answer::scan::files, r.Files);
    visit(dicomcore::answer::scan::warnings, r.Warnings);
}

// One row of a scan's tag statistics (CommonTags).
struct workspaceTag {
    std::string Tag;
    std::string Keyword;
    std::string Name;
    std::string VR;
    bool Editable = false;
    std::string Sample;

    bool operator==(const workspaceTag&) const = default;
};

template <class R, class F> void visitTagMembers(R& r, F&& visit) {
    visit(dicomcore::answer::tag::tag, r.Tag);
    visit(dicomcore::answer::tag::keyword, r.Keyword);
    visit(dicomcore::answer::tag::name, r.Name);
    visit(dicomcore::answer::tag::vr, r.VR);
    visit(dicomcore::answer::tag::editable, r.Editable);
    visit(dicomcore::answer::tag::sample, r.Sample);
}

// One planned change. An absent value before or after differs from an empty one: the element
// was absent, or is removed.
struct workspaceChange {
    std::string ID;
    std::string FileID;
    std::string FileName;
    std::string Tag;
    std::string Keyword;
    std::optional<std::string> Before;
    std::optional<std::string> After;
    std::string Status;
    std::string Message;

    bool operator==(const workspaceChange&) const = default;
};

template <class R, class F> void visitChangeMembers(R& r, F&& visit) {
    visit(dicomcore::answer::change::id, r.ID);
    visit(dicomcore::answer::change::fileId, r.FileID);
    visit(dicomcore::answer::change::fileName, r.FileName);
    visit(dicomcore::answer::change::tag, r.Tag);
    visit(dicomcore::answer::change::keyword, r.Keyword);
    visit(dicomcore::answer::change::before, r.Before);
    visit(dicomcore::answer::change::after, r.After);
    visit(dicomcore::answer::change::status, r.Status);
    visit(dicomcore::answer::change::message, r.Message);
}

// The answer of Preview.
struct workspacePreview {
    std::int64_t ChangedFiles = 0;
    std::int64_t SkippedFiles = 0;
    std::int64_t FailedFiles = 0;
    std::int64_t ChangeCount = 0;
    std::vector<workspaceChange> Changes;
    std::vector<std::string> Warnings;

    bool operator==(const workspacePreview&) const = default;
};

template <class R, class F> void visitPreviewMembers(R& r, F&& visit) {
    visit(dicomcore::answer::preview::changedFiles, r.ChangedFiles);
    visit(dicomcore::answer::preview::skippedFiles, r.SkippedFiles);
    visit(dicomcore::answer::preview::failedFiles, r.FailedFiles);
    visit(dicomcore::answer::preview::changeCount, r.ChangeCount);
    visit(dicomcore::answer::preview::changes, r.Changes);
    visit(dicomcore::answer::preview::warnings, r.Warnings);
}

// One written file of a batch.
struct workspaceOutputFile {
    std::string FileID;
    std::string RelativePath;
    std::string OutputPath;

    bool operator==(const workspaceOutputFile&) const = default;
};

template <class R, class F> void visitOutputFileMembers(R& r, F&& visit) {
    visit(dicomcore::answer::outputFile::fileId, r.FileID);
    visit(dicomcore::answer::outputFile::relativePath, r.RelativePath);
    visit(dicomcore::answer::outputFile::outputPath, r.OutputPath);
}

// One file that a batch could not write, with the reason.
struct workspaceFailure {
    std::string FileName;
    std::string Reason;

    bool operator==(const workspaceFailure&) const = default;
};

template <class R, class F> void visitFailureMembers(R& r, F&& visit) {
    visit(dicomcore::answer::failure::fileName, r.FileName);
    visit(dicomcore::answer::failure::reason, r.Reason);
}

// The answer of Execute.
struct workspaceResult {
    std::string OutputDir;
    std::int64_t Succeeded = 0;
    std::int64_t Skipped = 0;
    std::int64_t Failed = 0;
    bool Cancelled = false;
    double ElapsedMS = 0;
    std::int64_t PixelDataVerified = 0;
    bool SourceIntegrityVerified = false;
    std::string ReportPath;
    std::vector<std::string> Warnings;
    std::vector<workspaceOutputFile> Files;
    std::vector<workspaceFailure> Failures;

    bool operator==(const workspaceResult&) const = default;
};

template <class R, class F> void visitResultMembers(R& r, F&& visit) {
    visit(dicomcore::answer::result::outputDir, r.OutputDir);
    visit(dicomcore::answer::result::succeeded, r.Succeeded);
    visit(dicomcore::answer::result::skipped, r.Skipped);
    visit(dicomcore::answer::result::failed, r.Failed);
    visit(dicomcore::answer::result::cancelled, r.Cancelled);
    visit(dicomcore::answer::result::elapsedMs, r.ElapsedMS);
    visit(dicomcore::answer::result::pixelDataVerified, r.PixelDataVerified);
    visit(dicomcore::answer::result::sourceIntegrityVerified, r.SourceIntegrityVerified);
    visit(dicomcore::answer::result::reportPath, r.ReportPath);
    visit(dicomcore::answer::result::warnings, r.Warnings);
    visit(dicomcore::answer::result::files, r.Files);
    visit(dicomcore::answer::result::failures, r.Failures);
}

// Fills `target`, a new and empty record (or list of records), from an engine answer. Member
// names match without regard to ASCII letter case (an exact match wins over one that differs
// only in case); members without a field are ignored; JSON null leaves a list, a map or an
// optional text absent and any other field as it was; an integer member fills a floating-point
// field. A member of the wrong kind, or a number that does not fit its field, answers an error
// naming the member.
//
// Texts are copied byte for byte, also when they are not valid UTF-8: a path must reach the file
// it names. Replacing invalid sequences (U+FFFD) is left to drawing, which the UI toolkit does.
// The engine has already decoded the file's own texts (names, descriptions, tag values) by the
// file's character set, so they arrive as the UTF-8 that the tag list shows.
dicomcore::Status decodeModel(const nlohmann::json& value, workspaceScan& target);
dicomcore::Status decodeModel(const nlohmann::json& value, std::vector<workspaceTag>& target);
dicomcore::Status decodeModel(const nlohmann::json& value, workspacePreview& target);
dicomcore::Status decodeModel(const nlohmann::json& value, workspaceResult& target);

// The same from the engine's answer text, read with its texts byte for byte.
dicomcore::Status decodeModel(const dicomcore::JsonAnswer& answer, workspaceScan& target);
dicomcore::Status decodeModel(const dicomcore::JsonAnswer& answer,
                              std::vector<workspaceTag>& target);
dicomcore::Status decodeModel(const dicomcore::JsonAnswer& answer, workspacePreview& target);
dicomcore::Status decodeModel(const dicomcore::JsonAnswer& answer, workspaceResult& target);

} // namespace tagwright
