// The text of a stored value in the engine's answers: the scan's summaries and their "tags", the
// tag statistics' samples (which the query searches) and the change rows' "before". These show
// and search the whole value, unlike the tag list, which cuts long values for display; rules,
// checks and writes never read them, they read the file's bytes.
#pragma once

#include "bytes.hpp"

#include <string>
#include <string_view>

namespace tagwright::dicomcore {

// The value (trailing blanks and NULs removed), whole, as UTF-8 text:
// - decoded by the character set where the tag list decodes it, that is for LO, LT, PN, SH, ST,
//   UC and UT under none, "ISO_IR 6", "ISO 2022 IR 6", "ISO_IR 192", "GB18030", "GBK" or
//   "ISO_IR 100", and as ASCII for every other text VR, when that is lossless;
// - under any other character set, the value as it stands when every byte is ASCII without ESC:
//   the character sets of DICOM keep such bytes for ASCII (ESC would switch to another set; only
//   the Japanese sets of IR 13 read 0x5C and 0x7E as yen sign and overline, shown as \ and ~);
// - else the tag list's own label and summary of `stored`, word for word, since bytes that are
//   not text cannot be shown as text.
// An empty value is the empty text.
std::string answerValueText(ByteView stored, std::string_view vr, std::string_view charset);

} // namespace tagwright::dicomcore
