/*
 * Turns one change row into a flat JSON object for the preview's answer, joining what the row
 * stores with facts looked up from its tag, its file and its rule. The keys go out in alphabetical
 * order.
 */
#include "change_row.hpp"

#include "dicomcore/records.hpp"
#include "json_text.hpp"
#include "value_text.hpp"

namespace tagwright::dicomcore {

void writeChangeRow(JsonWriter& out, const ChangeRow& row, const changeRowFile& file,
                    const Rule& rule) {
    const TagInfo info = tagInfo(row.tag);
    // Rules refuse an element whose VR is not the dictionary's, so that VR is the element's.
    std::optional<std::string> before;
    // An element that was present but empty still passes through the conversion; only an absent
    // one stays null.
    if (row.before)
        before = answerValueText(asBytes(*row.before), info.vr, file.charset);

    out.beginObject();
    out.key("after");
    out.optionalString(row.after);
    out.key("before");
    out.optionalString(before);
    out.key("fileId");
    out.string(file.id);
    out.key("fileName");
    out.string(baseName(file.path));
    out.key("id");
    out.string(std::string(file.id) + ":" + rule.ID);
    out.key("keyword");
    out.string(info.keyword);
    out.key("path");
    out.string(file.path);
    out.key("ruleId");
    out.string(rule.ID);
    out.key("sensitive");
    // True for group 0010 alone, DICOM's patient group.
    out.boolean(groupOf(row.tag) == 0x0010);
    out.key("status");
    out.string("changed");
    out.key("tag");
    out.string(tagText(row.tag));
    out.endObject();
}

} // namespace tagwright::dicomcore
