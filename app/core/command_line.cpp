/*
 * Turns the argument list into a CommandLine without printing or exiting: the caller acts on
 * exitStatus and message. The table kOptions serves both sides, since parseCommandLine looks names
 * up in it and usageText prints it. Each argument is checked for form, split at its equals sign,
 * matched and stored, until one is not an option.
 */
#include "core/command_line.hpp"

namespace tagwright {

namespace {

struct OptionSpec {
    const char* name;
    bool isFlag;
    const char* help;
};

// Listed in name order, as the usage shows them.
constexpr OptionSpec kOptions[] = {
    {"demo", true, "Show synthetic demonstration data instead of an empty workspace"},
    {"quit-after-capture", true, "Exit after saving the requested screenshot"},
    {"screenshot", false, "Save the initial native window as a PNG for visual testing"},
};

std::optional<bool> parseBool(const std::string& v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True")
        return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::nullopt;
}

} // namespace

std::string usageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& o : kOptions) {
        out += "  -";
        out += o.name;
        if (!o.isFlag)
            out += " string";
        out += "\n    \t";
        out += o.help;
        out += "\n";
    }
    return out;
}

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args) {
    CommandLine cl;
    // Options stored before the bad one stay in the returned copy, so exitStatus must be checked
    // before they are used.
    auto fail = [&](const std::string& reason) {
        cl.exitStatus = 2;
        cl.message = reason + "\n" + usageText(program);
        return cl;
    };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone dash is too short to be an option, so it ends the parsing and stays in `rest`.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) { // "--" ends the options
            ++i;
            break;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + arg);
        std::optional<std::string> value;
        // Only the first equals sign splits: "-screenshot=a=b" gives the value "a=b". The value is
        // copied out before resize cuts it off the name.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            cl.exitStatus = 0;
            cl.message = usageText(program);
            return cl;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& o : kOptions)
            if (name == o.name)
                spec = &o;
        if (!spec)
            return fail("flag provided but not defined: -" + name);
        // A flag takes a value only after an equals sign: in "-demo false" the word "false" ends
        // the options and goes to `rest`.
        if (spec->isFlag) {
            bool on = true;
            if (value) {
                const auto b = parseBool(*value);
                if (!b)
                    return fail("invalid boolean value \"" + *value + "\" for -" + name);
                // Any flag but "demo" lands in quitAfterCapture below, so a new flag in kOptions
                // needs its own case.
                on = *b;
            }
            (name == "demo" ? cl.options.demo : cl.options.quitAfterCapture) = on;
        } else {
            if (!value) {
                if (i + 1 >= args.size())
                    return fail("flag needs an argument: -" + name);
                // The next argument is taken whatever it looks like: "-screenshot -demo" stores
                // "-demo" as the value.
                value = args[++i];
            }
            cl.options.screenshot = *value;
        }
    }
    cl.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return cl;
}

} // namespace tagwright
