// DCMTK's dcmdump as an independent reader of the files the engine writes.
#pragma once

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tagwright::testing {

// The top-level elements as DCMTK's dcmdump shows them: tag text to the value between brackets.
// Extra options go before the file name, for example "+U8" to convert values to UTF-8.
inline std::map<std::string, std::string> dcmdumpTopLevel(const std::filesystem::path& file,
                                                          const std::string& options = "") {
    std::map<std::string, std::string> values;
    const std::string command = "dcmdump -q +L " + options + " '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return values;
    std::string output;
    std::array<char, 4096> chunk{};
    while (const std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
        output.append(chunk.data(), n);
    pclose(pipe);
    for (std::string_view rest = output; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto open = line.find('['), close = line.rfind(']');
        if (line.size() < 11 || line[0] != '(' || open == std::string_view::npos ||
            close == std::string_view::npos || close < open)
            continue;
        std::string tag(line.substr(1, 4));
        tag += line.substr(6, 4);
        for (char& c : tag)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        values[tag] = std::string(line.substr(open + 1, close - open - 1));
    }
    return values;
}

} // namespace tagwright::testing
