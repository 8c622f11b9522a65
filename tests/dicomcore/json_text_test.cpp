#include "json_array_text.hpp"
#include "json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace tagwright::dicomcore {
namespace {

using json = nlohmann::json;

// Writes value through JsonWriter, its members in the order the library keeps them.
void writeValue(JsonWriter& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object:
        out.beginObject();
        for (const auto& [name, member] : value.items()) {
            out.key(name);
            writeValue(out, member);
        }
        out.endObject();
        break;
    case json::value_t::array:
        out.beginArray();
        for (const json& entry : value)
            writeValue(out, entry);
        out.endArray();
        break;
    case json::value_t::string:
        out.string(value.get<std::string>());
        break;
    case json::value_t::null:
        out.optionalString(std::nullopt);
        break;
    case json::value_t::boolean:
        out.boolean(value.get<bool>());
        break;
    case json::value_t::number_unsigned:
        out.number(value.get<std::uint64_t>());
        break;
    case json::value_t::number_integer:
        out.number(value.get<std::int64_t>());
        break;
    default:
        out.number(value.get<double>());
    }
}

// The answers were the JSON library's texts before the engine wrote them itself: for every kind
// of value the writer's text is the library's, byte for byte, and the counting pass counts
// exactly what the writing pass writes.
TEST(JsonWriter, WritesWhatTheJsonLibraryWrites) {
    const json value = {
        {"texts",
         {"", "plain", "quote \" backslash \\ slash /", "tab\tline\nfeed\rform\fback\b",
          std::string("nul\0one\x01 del\x7F", 14), "中文 · Jérôme", "<a>&amp;</a>",
          "line\u2028para\u2029"}},
        {"numbers",
         {0, 1, -1, 9223372036854775807LL, 18446744073709551615ULL, 0.0, 0.25, 1.0, 1.0 / 3.0, 1e-7,
          12345678.5}},
        {"flags", {true, false, nullptr}},
        {"empty", {{"list", json::array()}, {"object", json::object()}}},
        {"nested", {{"a", {{"b", {{"c", json::array({json::object()})}}}}}}},
    };
    const std::string text = writeJsonText([&](JsonWriter& out) { writeValue(out, value); });
    EXPECT_EQ(text, value.dump());
    EXPECT_EQ(text.capacity(), text.size()) << "allocated once, at the counted size";
}

// An answer's long array written in runs on the pool is the text one writer writes with the
// items in place: items that write nothing (a whole run of them too), one value or several, at
// the edges of a run and inside it, on one thread and on several.
TEST(JsonWriter, AnArrayWrittenOnThePoolIsTheTextOfOneWriter) {
    // Item i writes i % 3 values, except that items 64 to 127 (a whole run) write none.
    auto item = [](std::size_t i, JsonWriter& out) {
        const std::size_t values = i >= 64 && i < 128 ? 0 : i % 3;
        for (std::size_t v = 0; v < values; ++v) {
            out.beginObject();
            out.key("item");
            out.number(static_cast<std::uint64_t>(i));
            out.key("text");
            out.string("\"v\" " + std::to_string(v) + " \xE4\xB8\xAD");
            out.endObject();
        }
    };
    for (const std::size_t items : {0, 1, 2, 63, 64, 65, 129, 200, 1000}) {
        auto outer = [&](JsonWriter& out, bool inPlace) {
            out.beginObject();
            out.key("count");
            out.number(static_cast<std::uint64_t>(items));
            out.key("rows");
            out.beginArray();
            for (std::size_t i = 0; inPlace && i < items; ++i)
                item(i, out);
            out.endArray();
            out.key("scanId");
            out.string("\"rows\":[]");
            out.endObject();
        };
        const std::string expected = writeJsonText([&](JsonWriter& out) { outer(out, true); });
        ASSERT_NO_THROW(json::parse(expected));
        for (const unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(items) + " items on " + std::to_string(workers));
            EXPECT_EQ(
                writeJsonTextWithArray(
                    workers, "rows", items, [&](JsonWriter& out) { outer(out, false); }, item),
                expected);
        }
    }
}

TEST(ReadJsonText, KeepsEveryTextByteForByte) {
    // Bytes that are not UTF-8 (a path in Latin-1, a cut sequence) stand as they are, and every
    // escape reads as the library reads it.
    const std::string path = "/data/caf\xE9/\xC3\x28\xFF.dcm";
    const std::string text = R"({"path":")" + path +
                             R"(","escapes":"\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000",)"
                             R"( "numbers" : [ 0, -3, 18446744073709551615, 2.5e3, 0.25 ] ,)"
                             R"("flags":[true,false,null],"empty":{},"list":[])";
    const auto value = readJsonText(text + "}");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ((*value)["path"], path);
    EXPECT_EQ((*value)["escapes"], std::string("\"\\/\b\f\n\r\té中😀\0", 18));
    EXPECT_EQ((*value)["numbers"], json::parse("[0, -3, 18446744073709551615, 2.5e3, 0.25]"));
    EXPECT_TRUE((*value)["numbers"][2].is_number_unsigned());
    EXPECT_EQ((*value)["flags"], json::parse("[true, false, null]"));
    EXPECT_EQ((*value)["empty"], json::object());
    EXPECT_EQ((*value)["list"], json::array());

    // What the writer writes, the reader reads back whole.
    const json written = {{"bytes", path}, {"n", {1, 2.5, -7}}, {"t", "é\n"}};
    EXPECT_EQ(*readJsonText(compactJsonText(written, StringEscapes::exact)), written);
}

TEST(ReadJsonText, RefusesWhatIsNotJson) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string cases[] = {
        "",
        "{",
        R"({"a":1,})",
        R"({"a" 1})",
        R"(["a" "b"])",
        R"("open)",
        "\"raw\ncontrol\"",
        R"("\x")",
        R"("\ud800")",
        R"("\udc00\ud800")",
        R"("\u12")",
        "tru",
        "-",
        "1 2",
        "{} x",
        deep, // nesting beyond 64 levels: refused, never a deep recursion
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const auto value = readJsonText(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message.rfind("JSON 文本在偏移 ", 0), 0u);
    }
}

} // namespace
} // namespace tagwright::dicomcore
