// What the single-file editor's tests share: a workspace whose open, save, destination and scan
// operations hold their answers until the test gives them (late, out of order or never), and a
// snapshot of a small file.
#pragma once

#include "core/workspace.hpp"
#include "single_file_ui.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::testing {

inline constexpr const char* kReadOnly =
    "只读：仅支持已有的顶层标准文本标签；序列、数值、像素和结构标签不可修改";

// The file /study/b.dcm as opened: three editable fields and two read-only ones; no character
// set, so only ASCII values pass.
inline dicomcore::SingleFileEditSnapshot snapshotOfB() {
    dicomcore::SingleFileEditSnapshot s;
    s.Path = "/study/b.dcm";
    s.SourceHash = std::string(64, 'a');
    s.Fields = {
        {"00080018", "SOPInstanceUID", "UI", "1", "1.2.3.4", false, kReadOnly},
        {"00080020", "StudyDate", "DA", "1", "20240101", true, ""},
        {"00100010", "PatientName", "PN", "1", "Doe^John", true, ""},
        {"00100020", "PatientID", "LO", "1", "P-1", true, ""},
        {"00280010", "Rows", "US", "1", "", false, kReadOnly},
    };
    return s;
}

inline workspaceScan scanOf(const std::string& id, std::vector<std::string> paths) {
    workspaceScan scan;
    scan.ScanID = id;
    scan.Sources = {"/study"};
    for (std::size_t i = 0; i < paths.size(); ++i)
        scan.Files.push_back({.ID = id + "-" + std::to_string(i), .Path = paths[i]});
    scan.Total = scan.Valid = static_cast<std::int64_t>(paths.size());
    return scan;
}

class HeldOperations {
public:
    using OpenAnswer =
        std::function<void(std::optional<dicomcore::SingleFileEditSnapshot>, Failure)>;
    using SaveAnswer = std::function<void(std::optional<dicomcore::SingleFileSaveResult>, Failure)>;
    using PickAnswer = std::function<void(std::string, Failure)>;
    using ScanAnswer =
        std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)>;
    struct Open {
        std::string path;
        OpenAnswer answer;
    };
    struct Save {
        dicomcore::SingleFileSaveRequest request;
        SaveAnswer answer;
    };
    struct Pick {
        std::string path;
        PickAnswer answer;
    };
    struct Scan {
        std::vector<std::string> paths;
        ScanAnswer answer;
    };

    // Binds every operation of `w` to one that holds its answer.
    void bind(Workspace& w) {
        w.openSingleFile = [this](const std::string& path, OpenAnswer answer) {
            opens.push_back({path, std::move(answer)});
        };
        w.saveSingleFile = [this](dicomcore::SingleFileSaveRequest request, SaveAnswer answer) {
            saves.push_back({std::move(request), std::move(answer)});
        };
        w.chooseSingleDestination = [this](const std::string& path, PickAnswer answer) {
            picks.push_back({path, std::move(answer)});
        };
        w.inspectSources = [this](std::vector<std::string> paths, ScanAnswer answer) {
            scans.push_back({std::move(paths), std::move(answer)});
        };
    }

    std::vector<Open> opens;
    std::vector<Save> saves;
    std::vector<Pick> picks;
    std::vector<Scan> scans;
};

// A workspace on the files page with a scan of /study (a.dcm, b.dcm) and held operations.
class SingleFileTest : public ::testing::Test {
protected:
    SingleFileTest() : w(NewWorkspace({})) {
        held.bind(*w);
        w->scan = scanOf("scan-1", {"/study/a.dcm", "/study/b.dcm"});
        w->fileIndex = 1;
    }

    // Opens the editor for /study/b.dcm and answers with its snapshot.
    void openB() {
        beginSingleFileEdit(*w, "/study/b.dcm");
        ASSERT_FALSE(held.opens.empty());
        held.opens.back().answer(snapshotOfB(), std::nullopt);
        ASSERT_TRUE(w->singleEdit.snapshot);
    }
    // Selects the field, types the value and stages it.
    void stage(const std::string& tag, const std::string& value) {
        selectSingleFileField(*w, tag);
        ASSERT_EQ(w->singleEdit.selected, tag);
        w->singleEdit.value = value;
        ASSERT_TRUE(w->singleEdit.stageValue(*w->engine)) << w->singleEdit.err;
    }
    // Opens the editor, stages two values and goes to the save choice.
    void readyToSave() {
        openB();
        stage("00100010", "Roe^Richard");
        stage("00100020", "P-2");
        toSingleFileSaveChoice(*w);
        ASSERT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    }

    std::unique_ptr<Workspace> w;
    HeldOperations held;
};

} // namespace tagwright::testing
