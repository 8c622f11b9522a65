// Any bytes through the batch write's own road: read, a fixed set of rules applied, serialised,
// written through a descriptor into memory and read back. Whenever the platform parser accepts
// the written bytes, the walk the batch trusts for an output already proven (walkProvenOutput)
// accepts them too and finds the very same elements; and every element that no rule targets is
// written byte for byte as it was read (group lengths outside the file meta group aside, which
// are recomputed).
#include "document.hpp"
#include "document_reading.hpp"
#include "rule_application.hpp"
#include "serialised_output.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace tagwright::dicomcore;

namespace {

Rule rule(const char* tag, const char* action, std::optional<std::string> value = std::nullopt) {
    return Rule{.ID = std::string(tag) + action,
                .TargetTag = tag,
                .Action = action,
                .Value = std::move(value)};
}

// Set, add, remove, clear, prefix and suffix: every way a rule changes the elements of a file.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> fixed = {
        rule("00100010", "set", "Fuzz^Batch"),   rule("00100020", "remove"),
        rule("00081030", "set", "Fuzzed study"), rule("00081030", "prefix", "A "),
        rule("00200010", "suffix", "-B"),        rule("00100030", "clear"),
    };
    return fixed;
}

bool untouched(Tag tag, const std::set<Tag>& targets) {
    const bool recomputedLength = groupOf(tag) > 0x0002 && elementOf(tag) == 0;
    return targets.count(tag) == 0 && !recomputedLength;
}

bool sameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_shared<const FileBytes>(data, data + size);
    auto doc = parseDocument(source);
    if (!doc)
        return 0;
    std::set<Tag> targets;
    for (const Rule& r : rules())
        targets.insert(*parseTag(r.TargetTag));
    std::map<Tag, ByteView> before; // top-level tags are unique in a file that reads
    for (const element& e : doc->elements)
        before.emplace(e.tag, e.raw);

    UIDMap uids;
    if (!applyRules(*doc, rules(), uids, "fuzz"))
        return 0;
    const auto output = SerialisedOutput::of(*doc);
    if (!output)
        return 0;

    const int fd = ::memfd_create("fuzz_batch_output", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    const bool written = output->writeTo(fd);
    const WholeFile back = readWholeFile(fd);
    ::close(fd);
    if (!written || !back.bytes || !output->equals(*back.bytes))
        std::abort();

    const auto gated = parseDocument(back.bytes);
    if (!gated)
        return 0;
    const auto walked = walkProvenOutput(back.bytes);
    if (!walked || walked->elements.size() != gated->elements.size() ||
        walked->implicit != gated->implicit || walked->syntax != gated->syntax ||
        walked->charset != gated->charset || walked->prefix != gated->prefix)
        std::abort();
    for (std::size_t i = 0; i < gated->elements.size(); ++i) {
        const element& a = walked->elements[i];
        const element& b = gated->elements[i];
        if (a.tag != b.tag || a.vr != b.vr || !sameBytes(a.raw, b.raw) ||
            !sameBytes(a.value, b.value))
            std::abort();
    }

    // Untouched elements: every one is there, as it was read, and nothing else is new.
    std::size_t kept = 0;
    for (const element& e : gated->elements) {
        if (!untouched(e.tag, targets))
            continue;
        const auto found = before.find(e.tag);
        if (found == before.end() || !sameBytes(found->second, e.raw))
            std::abort();
        ++kept;
    }
    std::size_t expected = 0;
    for (const auto& [tag, raw] : before)
        expected += untouched(tag, targets) ? 1 : 0;
    if (kept != expected)
        std::abort();
    return 0;
}
