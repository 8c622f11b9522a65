/*
 * Generates a repeatable set of synthetic CT files on disk and answers their sorted paths, or only
 * lists them when an earlier run finished. ensureCorpus draws the UIDs the files share, then for
 * each index picks series, instance and path, has ctFile build the bytes in memory and writeFile
 * store them. ctFile feeds its elements through Builder, which drops the non-essential ones for a
 * tiny corpus and keeps the rest in call order. Both random engines live in ensureCorpus and
 * advance with each file, so a file's UIDs and noise depend on the files made before it.
 */
#include "ct_corpus.hpp"

#include "support/dicom_bytes.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>

namespace tagwright::bench {

namespace fs = std::filesystem;
using testing::Bytes;

namespace {

// "2.25." and a 128-bit-sized decimal: the UID form that needs no registered root.
std::string uid(std::mt19937_64& rng) {
    char text[64];
    // Setting the low bit keeps the first number from being zero, since a UID component of several
    // digits may not start with 0. The second number is padded to 18 digits and joins the first in
    // one component; the longest result is 5 + 20 + 18 = 43 characters, within the 64 a UID may
    // have.
    std::snprintf(text, sizeof text, "2.25.%" PRIu64 "%018" PRIu64, rng() | 1u,
                  rng() % 1000000000000000000u);
    return text;
}

struct Study {
    std::string study, frameOfReference, localizer;
    std::string series[2];
};

// The elements of a tiny file: what identifies it and its image, and what the benchmarks edit.
bool essential(std::uint32_t tag) {
    // Group 0002 is absent because Builder::add lets it through by its own test.
    static const std::uint32_t tags[] = {
        0x00080005u, 0x00080008u, 0x00080016u, 0x00080018u, 0x00080020u, 0x00080030u, 0x00080050u,
        0x00080060u, 0x00080080u, 0x00080081u, 0x00080090u, 0x00081030u, 0x0008103Eu, 0x00081070u,
        0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x0020000Du, 0x0020000Eu, 0x00200010u,
        0x00200011u, 0x00200013u, 0x00200052u, 0x00280002u, 0x00280004u, 0x00280008u, 0x00280010u,
        0x00280011u, 0x00280100u, 0x00280101u, 0x00280102u, 0x00280103u, 0x7FE00010u};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// Joins encoded elements in the order they arrive and never sorts them, so callers must add tags
// in ascending order, as DICOM requires.
class Builder {
public:
    Bytes bytes;
    bool tiny = false;

    void add(std::uint32_t tag, std::string_view vr, std::string_view value) {
        add(tag, vr, testing::text(value));
    }
    void add(std::uint32_t tag, std::string_view vr, const Bytes& value) {
        if (!tiny || essential(tag) || tag >> 16 == 0x0002)
            append(testing::explicitElement(tag, vr, value));
    }
    void us(std::uint32_t tag, std::uint32_t value) {
        Bytes v;
        testing::putU16(v, value);
        add(tag, "US", v);
    }
    // Bypasses the tiny filter, so a caller that appends a whole sequence has to test for a tiny
    // corpus itself.
    void append(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Turns seconds after 09:00:00 into a DICOM time with derived milliseconds: 1100 is 18 minutes 20
// seconds, and 1100 * 37 % 1000 = 700, so the text is "091820.700". The hour does not wrap, so the
// argument must stay below 54000.
std::string clock(int seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d%02d%02d.%03d", 9 + seconds / 3600, seconds / 60 % 60,
                  seconds % 60, seconds * 37 % 1000);
    return text;
}

// 12-bit CT numbers (stored with a -1024 intercept): a body ellipse of soft tissue with noise,
// in air, with a denser spine.
Bytes pixels(const CTCorpus& corpus, std::mt19937& rng) {
    // Each factor is widened before multiplying, so a large multi-frame size does not overflow
    // int.
    const auto count = static_cast<std::size_t>(corpus.rows) *
                       static_cast<std::size_t>(corpus.columns) *
                       static_cast<std::size_t>(corpus.frames);
    Bytes out;
    out.reserve(count * 2);
    for (int f = 0; f < corpus.frames; ++f) {
        for (int y = 0; y < corpus.rows; ++y) {
            for (int x = 0; x < corpus.columns; ++x) {
                // u and v run from -1 to just under 1 whatever the image size, so the shapes scale
                // with rows and columns.
                const double u = (2.0 * x - corpus.columns) / corpus.columns;
                const double v = (2.0 * y - corpus.rows) / corpus.rows;
                // After the -1024 intercept, air at 24 to 39 reads as -1000 to -985 HU and the
                // body at 1064 to 1103 as 40 to 79 HU.
                int value = 24 + static_cast<int>(rng() % 16);
                if (u * u / 0.8 + v * v / 0.5 < 1.0)
                    value = 1064 + static_cast<int>(rng() % 40);
                // The spine, a circle of radius 0.1 inside the ellipse, is tested last so that it
                // replaces the body value. Its top value, 1899, still fits the 12 stored bits.
                if (u * u + (v - 0.35) * (v - 0.35) < 0.01)
                    value = 1700 + static_cast<int>(rng() % 200);
                testing::putU16(out, static_cast<std::uint32_t>(value));
            }
        }
    }
    return out;
}

Bytes ctFile(const CTCorpus& corpus, const Study& s, int series, int instance,
             std::mt19937_64& uids, std::mt19937& noise) {
    const std::string ctStorage(testing::kCTImageStorage);
    // Drawn once and used twice: the file meta group and the data set must name the same instance.
    const std::string sop = uid(uids);
    const double thickness = series == 0 ? 1.25 : 5.0;
    // Slices step by their own thickness, so neighbours touch: instance 4 of series 0 lies at -40
    // - 1.25 * 4 = -45.
    const double z = -40.0 - thickness * instance;
    const int acquired = 1200 + series * 900 + instance;

    Builder meta;
    meta.add(0x00020001u, "OB", Bytes{0x00, 0x01});
    meta.add(0x00020002u, "UI", ctStorage);
    meta.add(0x00020003u, "UI", sop);
    meta.add(0x00020010u, "UI", testing::kExplicitLE);
    meta.add(0x00020012u, "UI", "2.25.187356250184659934127723840936574012375");
    meta.add(0x00020013u, "SH", "TW_BENCH_1");

    Builder b;
    b.bytes = testing::preamble();
    b.tiny = corpus.tiny;
    Bytes length;
    // The group length counts the meta bytes that follow it yet is written ahead of them, so the
    // meta group is built in a separate Builder first.
    testing::putU32(length, static_cast<std::uint32_t>(meta.bytes.size()));
    b.add(0x00020000u, "UL", length);
    b.append(meta.bytes);

    b.add(0x00080005u, "CS", "ISO_IR 192");
    b.add(0x00080008u, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    b.add(0x00080012u, "DA", "20240312");
    b.add(0x00080013u, "TM", clock(acquired + 20));
    b.add(0x00080016u, "UI", ctStorage);
    b.add(0x00080018u, "UI", sop);
    b.add(0x00080020u, "DA", "20240312");
    b.add(0x00080021u, "DA", "20240312");
    b.add(0x00080022u, "DA", "20240312");
    b.add(0x00080023u, "DA", "20240312");
    b.add(0x00080030u, "TM", clock(1100));
    b.add(0x00080031u, "TM", clock(1200 + series * 900));
    b.add(0x00080032u, "TM", clock(acquired));
    b.add(0x00080033u, "TM", clock(acquired + 20));
    b.add(0x00080050u, "SH", "A20240312-0457");
    b.add(0x00080060u, "CS", "CT");
    b.add(0x00080070u, "LO", "Bench Medical Systems");
    b.add(0x00080080u, "LO", "Riverside General Hospital");
    b.add(0x00080081u, "ST", "12 Harbour Road, Riverside");
    b.add(0x00080090u, "PN", "Chen^Ming^^Dr.");
    b.add(0x00081010u, "SH", "CT-SCANNER-2");
    b.add(0x00081030u, "LO", "CT CHEST WITH CONTRAST");
    b.add(0x0008103Eu, "LO", series == 0 ? "Chest 1.25mm Lung" : "Chest 5.0mm Soft Tissue");
    b.add(0x00081040u, "LO", "Radiology");
    b.add(0x00081050u, "PN", "Zhou^Lin");
    b.add(0x00081070u, "PN", "Wu^Tao");
    b.add(0x00081090u, "LO", "BenchScan 64");
    if (!corpus.tiny) {
        Builder item;
        item.add(0x00081150u, "UI", ctStorage);
        item.add(0x00081155u, "UI", s.localizer);
        b.append(testing::sequence(0x00081140u, {item.bytes}));
    }
    // A private creator at element 0010 reserves elements 1000 to 10FF of its group, so it has to
    // accompany the private elements below.
    b.add(0x00090010u, "LO", "TW BENCH PRIVATE 1");
    b.add(0x00091001u, "LO", "protocol 7.3.2");
    b.add(0x00091002u, "DS", "0.5");
    b.add(0x00091004u, "OB", Bytes(64, 0x5A));
    b.add(0x00100010u, "PN", "Li^Na");
    b.add(0x00100020u, "LO", "P0012345");
    b.add(0x00100030u, "DA", "19700415");
    b.add(0x00100040u, "CS", "F");
    b.add(0x00101010u, "AS", "053Y");
    b.add(0x00101020u, "DS", "1.64");
    b.add(0x00101030u, "DS", "58");
    b.add(0x00180015u, "CS", "CHEST");
    b.add(0x00180022u, "CS", "HELICAL MODE");
    b.add(0x00180050u, "DS", fixed(thickness, 2));
    b.add(0x00180060u, "DS", "120");
    b.add(0x00180090u, "DS", "500");
    b.add(0x00181000u, "LO", "SN48213");
    b.add(0x00181020u, "LO", "bench_ct 4.2.1");
    b.add(0x00181030u, "LO", "Chest routine contrast");
    b.add(0x00181100u, "DS", "360");
    b.add(0x00181110u, "DS", "946.746");
    b.add(0x00181111u, "DS", "538.52");
    b.add(0x00181120u, "DS", "0");
    b.add(0x00181130u, "DS", "172.5");
    b.add(0x00181140u, "CS", "CW");
    b.add(0x00181150u, "IS", "500");
    b.add(0x00181151u, "IS", std::to_string(180 + instance % 70));
    b.add(0x00181152u, "IS", "125");
    b.add(0x00181160u, "SH", "BODY FILTER");
    b.add(0x00181170u, "IS", "30");
    b.add(0x00181190u, "DS", "0.7");
    b.add(0x00181210u, "SH", series == 0 ? "LUNG" : "STANDARD");
    b.add(0x00185100u, "CS", "HFS");
    // A scanner's own blocks: acquisition details as numbers and a binary protocol record.
    b.add(0x00190010u, "LO", "TW BENCH ACQUISITION 1");
    // Every third element is text and the others are numbers that vary with the slice: for e = 1
    // and z = -40 the value is "-38.500".
    for (std::uint32_t e = 0; e < 24; ++e)
        b.add(0x00191000u + e, e % 3 == 0 ? "LO" : "DS",
              e % 3 == 0 ? "acquisition parameter " + std::to_string(e) : fixed(e * 1.5 + z, 3));
    b.add(0x0020000Du, "UI", s.study);
    b.add(0x0020000Eu, "UI", s.series[series]);
    b.add(0x00200010u, "SH", "4471");
    b.add(0x00200011u, "IS", std::to_string(2 + series));
    b.add(0x00200012u, "IS", "1");
    b.add(0x00200013u, "IS", std::to_string(instance + 1));
    b.add(0x00200032u, "DS", "-180.0\\-180.0\\" + fixed(z, 2));
    b.add(0x00200037u, "DS", "1\\0\\0\\0\\1\\0");
    b.add(0x00200052u, "UI", s.frameOfReference);
    b.add(0x00201041u, "DS", fixed(z, 2));
    b.us(0x00280002u, 1);
    b.add(0x00280004u, "CS", "MONOCHROME2");
    if (corpus.frames > 1)
        b.add(0x00280008u, "IS", std::to_string(corpus.frames));
    b.us(0x00280010u, static_cast<std::uint32_t>(corpus.rows));
    b.us(0x00280011u, static_cast<std::uint32_t>(corpus.columns));
    b.add(0x00280030u, "DS", "0.703125\\0.703125");
    b.us(0x00280100u, 16);
    // HighBit is BitsStored - 1, so the samples sit in the low 12 of the 16 bits, matching what
    // pixels writes.
    b.us(0x00280101u, 12);
    b.us(0x00280102u, 11);
    b.us(0x00280103u, 0);
    // Centre and width depend on the series: -600 with 1500 spans about -1350 to 150 HU, 40 with
    // 400 about -160 to 240 HU.
    b.add(0x00281050u, "DS", series == 0 ? "-600" : "40");
    b.add(0x00281051u, "DS", series == 0 ? "1500" : "400");
    b.add(0x00281052u, "DS", "-1024");
    b.add(0x00281053u, "DS", "1");
    b.add(0x00281054u, "LO", "HU");
    b.add(0x00321060u, "LO", "CT CHEST WITH CONTRAST");
    b.add(0x00400244u, "DA", "20240312");
    b.add(0x00400245u, "TM", clock(1100));
    b.add(0x00400253u, "SH", "PPS-88213");
    b.add(0x00400254u, "LO", "CT CHEST WITH CONTRAST");
    if (!corpus.tiny) {
        Builder item;
        item.add(0x00400007u, "LO", "CT CHEST WITH CONTRAST");
        item.add(0x00400009u, "SH", "SPS-88213");
        item.add(0x00401001u, "SH", "RP-88213");
        b.append(testing::sequence(0x00400275u, {item.bytes}));
    }
    b.add(0x00430010u, "LO", "TW BENCH RECON 1");
    b.add(0x00431001u, "OB", Bytes(1024, 0x3C));
    b.add(0x7FE00010u, "OW", pixels(corpus, noise));
    return b.bytes;
}

bool writeFile(const fs::path& path, const Bytes& bytes) {
    // If the file cannot be opened the stream is already in a failed state, write does nothing and
    // the answer is false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

std::vector<fs::path> listFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // Directory iteration has no specified order; sorting gives each run the same sequence.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> ensureCorpus(const fs::path& folder, const CTCorpus& corpus) {
    // The marker lies beside the folder, so a scan of the folder finds only DICOM files.
    const fs::path marker = folder.string() + ".complete";
    // Only existence is tested, not the settings the folder was made with, so each distinct
    // CTCorpus needs a folder of its own.
    if (fs::exists(marker) && fs::exists(folder))
        return listFiles(folder);
    std::printf("making %d files in %s (once) ...\n", corpus.files, folder.c_str());
    std::fflush(stdout);
    // Clears leftovers, which listFiles would otherwise return along with the new files.
    fs::remove_all(folder);
    // Fixed seeds let a corpus that is made again repeat its UIDs and noise.
    std::mt19937_64 uids(20240312);
    std::mt19937 noise(7);
    Study study{uid(uids), uid(uids), uid(uids), {uid(uids), uid(uids)}};
    // Rounding up keeps the series index at 0 or 1, the bounds of Study::series: 5 files give 3
    // per series, so i = 4 is series 1, instance 1. Rounding down to 2 would make it series 2.
    const int perSeries = std::max(1, (corpus.files + 1) / 2);
    for (int i = 0; i < corpus.files; ++i) {
        const int series = i / perSeries;
        const int instance = i % perSeries;
        char name[32];
        std::snprintf(name, sizeof name, "IM%06d.dcm", instance + 1);
        fs::path dir = folder / ("series" + std::to_string(series + 1));
        if (corpus.perFolder > 0) {
            char sub[16];
            std::snprintf(sub, sizeof sub, "d%04d", i / corpus.perFolder);
            dir = folder / sub;
            // A subfolder can hold files of both series, whose instance numbers repeat, so the
            // name comes from the overall index instead. With 1000 per folder, i = 2500 becomes
            // d0002/IM002501.dcm.
            std::snprintf(name, sizeof name, "IM%06d.dcm", i + 1);
        }
        fs::create_directories(dir);
        if (!writeFile(dir / name, ctFile(corpus, study, series, instance, uids, noise))) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return {};
        }
    }
    // Reached only when every writeFile succeeded, because a failure returns an empty list above.
    std::ofstream(marker) << corpus.files << " files\n";
    return listFiles(folder);
}

} // namespace tagwright::bench
