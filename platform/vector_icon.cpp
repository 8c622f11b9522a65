/*
 * Turns a small subset of SVG into polylines and draws them through ImGui. parseSvgIcon walks the
 * tags that nextTag yields and passes each shape to parseShape, which either builds points
 * directly or writes path data for parsePath. parsePath reads its arguments with NumberReader and
 * feeds PathBuilder, which appends finished lines to the icon; curves and arcs are flattened on
 * the way. Errors come back as text, and the first one ends the parse. drawVectorIcon works only
 * from the stored lines, view box and stroke width, so the document is not needed after parsing.
 */
#include "vector_icon.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>

namespace tagwright::platform {

namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

struct Element {
    std::string name;
    Attributes attributes;
    bool closing = false;     // </name>
    bool selfClosing = false; // <name ... />
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the next tag from `text` at `pos`; comments and the XML declaration are skipped.
std::optional<Element> nextTag(std::string_view text, std::size_t& pos, std::string& error) {
    for (;;) {
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
        // The end of the text leaves error untouched, which is how callers tell it from a
        // malformed tag.
        if (pos >= text.size())
            return std::nullopt;
        if (text[pos] != '<') {
            error = "text outside a tag at offset " + std::to_string(pos);
            return std::nullopt;
        }
        if (text.substr(pos, 4) == "<!--") {
            const auto end = text.find("-->", pos + 4);
            if (end == std::string_view::npos) {
                error = "unterminated comment";
                return std::nullopt;
            }
            pos = end + 3;
            continue;
        }
        if (text.substr(pos, 2) == "<?") {
            const auto end = text.find("?>", pos + 2);
            if (end == std::string_view::npos) {
                error = "unterminated declaration";
                return std::nullopt;
            }
            pos = end + 2;
            continue;
        }
        break;
    }
    Element e;
    ++pos;
    if (pos < text.size() && text[pos] == '/') {
        e.closing = true;
        ++pos;
    }
    const std::size_t nameStart = pos;
    while (pos < text.size() && !isSpace(text[pos]) && text[pos] != '>' && text[pos] != '/')
        ++pos;
    e.name = std::string(text.substr(nameStart, pos - nameStart));
    if (e.name.empty()) {
        error = "a tag without a name at offset " + std::to_string(nameStart);
        return std::nullopt;
    }
    for (;;) {
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
        if (pos >= text.size()) {
            error = "unterminated tag <" + e.name + ">";
            return std::nullopt;
        }
        if (text[pos] == '>') {
            ++pos;
            return e;
        }
        if (text.substr(pos, 2) == "/>") {
            pos += 2;
            e.selfClosing = true;
            return e;
        }
        // Only blanks may stand between the name of a closing tag and its '>'.
        if (e.closing) {
            error = "attributes in a closing tag </" + e.name + ">";
            return std::nullopt;
        }
        const std::size_t attrStart = pos;
        while (pos < text.size() && text[pos] != '=' && !isSpace(text[pos]) && text[pos] != '>')
            ++pos;
        const std::string attr(text.substr(attrStart, pos - attrStart));
        // The value must be quoted and no blank may stand on either side of the '='. The length
        // test on pos + 1 comes before the quote is read.
        if (attr.empty() || pos >= text.size() || text[pos] != '=' || pos + 1 >= text.size() ||
            (text[pos + 1] != '"' && text[pos + 1] != '\'')) {
            error = "a malformed attribute in <" + e.name + ">";
            return std::nullopt;
        }
        const char quote = text[pos + 1];
        const std::size_t valueStart = pos + 2;
        const std::size_t valueEnd = text.find(quote, valueStart);
        if (valueEnd == std::string_view::npos) {
            error = "an unterminated attribute value in <" + e.name + ">";
            return std::nullopt;
        }
        // The value is stored as written, without decoding entities, and a repeated attribute
        // replaces the earlier one.
        e.attributes[attr] = std::string(text.substr(valueStart, valueEnd - valueStart));
        pos = valueEnd + 1;
    }
}

// Numbers in SVG attribute lists: separated by blanks or commas, signs and exponents allowed,
// and "1.5.5" means 1.5 then .5.
class NumberReader {
public:
    // Holds only a view, so the text must outlive the reader.
    explicit NumberReader(std::string_view s) : m_s(s) {}

    void skipSeparators() {
        while (m_pos < m_s.size() && (isSpace(m_s[m_pos]) || m_s[m_pos] == ','))
            ++m_pos;
    }
    bool atEnd() {
        skipSeparators();
        return m_pos >= m_s.size();
    }
    bool atNumber() {
        skipSeparators();
        if (m_pos >= m_s.size())
            return false;
        const char c = m_s[m_pos];
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
    }
    char peek() {
        skipSeparators();
        return m_pos < m_s.size() ? m_s[m_pos] : '\0';
    }
    // Needs a character to be left; parsePath calls it only after peek has returned a letter.
    char take() { return m_s[m_pos++]; }

    std::optional<float> number() {
        skipSeparators();
        // The scan runs on a local position and m_pos moves only on success, so a failed read
        // leaves the reader in front of the text that it could not use.
        std::size_t p = m_pos;
        if (p < m_s.size() && (m_s[p] == '-' || m_s[p] == '+'))
            ++p;
        bool digits = false, dot = false;
        while (p < m_s.size()) {
            const char c = m_s[p];
            if (c >= '0' && c <= '9') {
                digits = true;
                ++p;
            } else if (c == '.' && !dot) {
                dot = true;
                ++p;
            } else {
                break;
            }
        }
        if (!digits)
            return std::nullopt;
        // The exponent is taken only when a digit follows. In "2em" the number is 2 and "em" stays
        // unread, which attrNumber then refuses as trailing text.
        if (p < m_s.size() && (m_s[p] == 'e' || m_s[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < m_s.size() && (m_s[q] == '-' || m_s[q] == '+'))
                ++q;
            if (q < m_s.size() && m_s[q] >= '0' && m_s[q] <= '9') {
                while (q < m_s.size() && m_s[q] >= '0' && m_s[q] <= '9')
                    ++q;
                p = q;
            }
        }
        std::size_t start = m_pos;
        // from_chars accepts a leading minus but not a plus.
        if (m_s[start] == '+')
            ++start;
        float v = 0;
        const auto r = std::from_chars(m_s.data() + start, m_s.data() + p, v);
        // A value outside the range of float, such as 1e99, is refused here.
        if (r.ec != std::errc() || !std::isfinite(v))
            return std::nullopt;
        m_pos = p;
        return v;
    }
    // Reads exactly one character, because arc flags may be written without separators: in
    // "01.5.5" the flags are 0 and 1 and the point is .5, .5. number() would take "01.5" as one
    // value.
    std::optional<bool> flag() {
        skipSeparators();
        if (m_pos < m_s.size() && (m_s[m_pos] == '0' || m_s[m_pos] == '1'))
            return m_s[m_pos++] == '1';
        return std::nullopt;
    }

private:
    std::string_view m_s;
    std::size_t m_pos = 0;
};

// Collects the points of one subpath at a time and appends it to the output when it ends. m_start
// is where a close returns to, and m_pen is the current point that relative coordinates build on.
// The last subpath is stored only if finish is called after the final command.
class PathBuilder {
public:
    explicit PathBuilder(std::vector<VectorIcon::Polyline>& out) : m_out(out) {}

    void moveTo(ImVec2 p) {
        finish(false);
        m_current.points.push_back(p);
        m_start = p;
        m_pen = p;
    }
    void lineTo(ImVec2 p) {
        if (m_current.points.empty())
            m_current.points.push_back(m_pen);
        add(p);
        m_pen = p;
    }
    // Drawing may go on after a close without a new move, and it then starts from the subpath's
    // first point, so that point opens the next line. If nothing follows, finish drops it as a
    // single point.
    void close() {
        if (!m_current.points.empty()) {
            m_pen = m_start;
            finish(true);
            m_current.points.push_back(m_start);
        }
    }
    void finish(bool closed) {
        auto& pts = m_current.points;
        // The closed flag already implies the last edge, so a final point that repeats the first
        // is removed: (0,0) (10,0) (10,10) (0,0) keeps three points.
        if (closed && pts.size() > 1 && same(pts.front(), pts.back()))
            pts.pop_back();
        // Fewer than two points draw nothing and are dropped. Two points cannot enclose an area,
        // so they are stored as an open line even after a close.
        if (pts.size() >= 2) {
            m_current.closed = closed && pts.size() >= 3;
            m_out.push_back(std::move(m_current));
        }
        m_current = {};
    }
    ImVec2 pen() const { return m_pen; }

private:
    static bool same(ImVec2 a, ImVec2 b) {
        return std::fabs(a.x - b.x) < 1e-3f && std::fabs(a.y - b.y) < 1e-3f;
    }
    // Skips a point that lies within 0.001 of the last one kept. lineTo still moves the pen, so a
    // run of tiny relative steps adds up until a point is far enough away to be stored.
    void add(ImVec2 p) {
        if (m_current.points.empty() || !same(m_current.points.back(), p))
            m_current.points.push_back(p);
    }

    std::vector<VectorIcon::Polyline>& m_out;
    VectorIcon::Polyline m_current;
    ImVec2 m_start, m_pen;
};

constexpr int kCurveSegments = 16;

// Weights the four points with the cubic Bernstein polynomials. At t = 1 only the last weight is
// left, so a flattened curve ends on its given endpoint.
ImVec2 cubicAt(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, float t) {
    const float u = 1 - t;
    const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    return {w0 * a.x + w1 * b.x + w2 * c.x + w3 * d.x, w0 * a.y + w1 * b.y + w2 * c.y + w3 * d.y};
}

ImVec2 quadAt(ImVec2 a, ImVec2 b, ImVec2 c, float t) {
    const float u = 1 - t;
    return {u * u * a.x + 2 * u * t * b.x + t * t * c.x,
            u * u * a.y + 2 * u * t * b.y + t * t * c.y};
}

// The SVG arc from its endpoint form (SVG 1.1, appendix F.6), flattened.
void arcTo(PathBuilder& path, ImVec2 from, float rx, float ry, float rotationDeg, bool large,
           bool sweep, ImVec2 to) {
    if (std::fabs(from.x - to.x) < 1e-6f && std::fabs(from.y - to.y) < 1e-6f)
        return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // An arc with a zero radius is a straight line; returning here also keeps the divisions below
    // away from zero.
    if (rx < 1e-6f || ry < 1e-6f) {
        path.lineTo(to);
        return;
    }
    const double phi = rotationDeg * std::numbers::pi / 180.0;
    const double cp = std::cos(phi), sp = std::sin(phi);
    // Half the distance between the endpoints, turned into the ellipse's own axes. The centre and
    // the angles are worked out in that frame and turned back by phi at the end.
    const double dx = (from.x - to.x) / 2.0, dy = (from.y - to.y) / 2.0;
    const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
    double rxd = rx, ryd = ry;
    // Above 1, the radii are too small to span the endpoints, and both grow by the same factor.
    // From (0,0) to (10,0) with radius 2, lambda is 25/4 = 6.25, so the radius becomes 2 * 2.5 = 5
    // and the centre is (5,0).
    const double lambda = (x1 * x1) / (rxd * rxd) + (y1 * y1) / (ryd * ryd);
    if (lambda > 1) {
        rxd *= std::sqrt(lambda);
        ryd *= std::sqrt(lambda);
    }
    const double num = rxd * rxd * ryd * ryd - rxd * rxd * y1 * y1 - ryd * ryd * x1 * x1;
    const double den = rxd * rxd * y1 * y1 + ryd * ryd * x1 * x1;
    // Rounding can push the quotient slightly below zero after the radii were enlarged, hence the
    // clamp before the root.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses pass through both endpoints, and the sign picks the centre. From (0,0) to
    // (10,10) with radius 10, large off and sweep on, the factor stays 1 and the centre is (0,10).
    if (large == sweep)
        coef = -coef;
    const double cx1 = coef * rxd * y1 / ryd, cy1 = -coef * ryd * x1 / rxd;
    const double cx = cp * cx1 - sp * cy1 + (from.x + to.x) / 2.0;
    const double cy = sp * cx1 + cp * cy1 + (from.y + to.y) / 2.0;
    auto angle = [](double ux, double uy, double vx, double vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta = angle(1, 0, (x1 - cx1) / rxd, (y1 - cy1) / ryd);
    double delta = angle((x1 - cx1) / rxd, (y1 - cy1) / ryd, (-x1 - cx1) / rxd, (-y1 - cy1) / ryd);
    // The angle lies between -pi and pi, so a full turn is added or taken away when its sign
    // disagrees with the sweep flag. Sweep on means a growing angle, which is clockwise on screen
    // as y points down.
    if (!sweep && delta > 0)
        delta -= 2 * std::numbers::pi;
    else if (sweep && delta < 0)
        delta += 2 * std::numbers::pi;
    // One line for each 11.25 degrees or part of it, and at least two: a quarter turn takes 90 /
    // 11.25 = 8.
    const int steps =
        std::max(2, static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 16))));
    for (int i = 1; i <= steps; ++i) {
        const double a = theta + delta * i / steps;
        // The last point is the given endpoint itself, so rounding leaves no gap before the next
        // command.
        if (i == steps) {
            path.lineTo(to);
            break;
        }
        const double ex = rxd * std::cos(a), ey = ryd * std::sin(a);
        path.lineTo({static_cast<float>(cp * ex - sp * ey + cx),
                     static_cast<float>(sp * ex + cp * ey + cy)});
    }
}

// Reads one command with one set of arguments per pass; a pass that finds no letter repeats the
// previous command. On an error the lines finished so far stay in out, so the caller must go by
// the returned text.
std::string parsePath(std::string_view d, std::vector<VectorIcon::Polyline>& out) {
    PathBuilder path(out);
    NumberReader r(d);
    char command = 0;
    ImVec2 lastControl;
    char lastCommand = 0;
    bool started = false;
    while (!r.atEnd()) {
        const char c = r.peek();
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            command = r.take();
        } else if (!command) {
            return "path data does not start with a command";
        } else if (command == 'M') {
            command = 'L'; // further pairs after a move are lines
        } else if (command == 'm') {
            command = 'l';
        }
        // In ASCII the lower-case letters come after the capitals at a distance of 32, and lower
        // case marks relative coordinates.
        const bool rel = command >= 'a';
        const char upper = static_cast<char>(rel ? command - 32 : command);
        // Copied before drawing, because lineTo moves the pen while the points of a relative or
        // curved command still count from where the command began.
        const ImVec2 pen = path.pen();
        // Gives none when either number is missing. The callers chain these reads, so the first
        // failure skips the rest and is tested once at the end.
        auto point = [&]() -> std::optional<ImVec2> {
            auto x = r.number();
            auto y = x ? r.number() : std::nullopt;
            if (!y)
                return std::nullopt;
            return rel ? ImVec2(pen.x + *x, pen.y + *y) : ImVec2(*x, *y);
        };
        if (upper != 'M' && !started && upper != 'Z')
            return "path data draws before its first move";
        const std::string bad = std::string("bad arguments for path command ") + command;
        switch (upper) {
        case 'M': {
            auto p = point();
            if (!p)
                return bad;
            path.moveTo(*p);
            started = true;
            break;
        }
        case 'L': {
            auto p = point();
            if (!p)
                return bad;
            path.lineTo(*p);
            break;
        }
        case 'H': {
            auto x = r.number();
            if (!x)
                return bad;
            path.lineTo({rel ? pen.x + *x : *x, pen.y});
            break;
        }
        case 'V': {
            auto y = r.number();
            if (!y)
                return bad;
            path.lineTo({pen.x, rel ? pen.y + *y : *y});
            break;
        }
        case 'C':
        case 'S': {
            std::optional<ImVec2> c1;
            if (upper == 'C') {
                c1 = point();
            } else {
                // A smooth curve mirrors the previous control point at the pen: with the pen at
                // (10,0) and a control at (8,4), it is (12,-4). After any command other than C or
                // S there is nothing to mirror and the pen itself serves.
                c1 = (lastCommand == 'C' || lastCommand == 'S')
                         ? ImVec2(2 * pen.x - lastControl.x, 2 * pen.y - lastControl.y)
                         : pen;
            }
            auto c2 = c1 ? point() : std::nullopt;
            auto p = c2 ? point() : std::nullopt;
            if (!p)
                return bad;
            for (int i = 1; i <= kCurveSegments; ++i)
                path.lineTo(cubicAt(pen, *c1, *c2, *p, static_cast<float>(i) / kCurveSegments));
            // Kept in absolute coordinates for a following S. Q and T write the same variable, and
            // the lastCommand test keeps the two kinds apart.
            lastControl = *c2;
            break;
        }
        case 'Q':
        case 'T': {
            std::optional<ImVec2> c1;
            if (upper == 'Q')
                c1 = point();
            else
                c1 = (lastCommand == 'Q' || lastCommand == 'T')
                         ? ImVec2(2 * pen.x - lastControl.x, 2 * pen.y - lastControl.y)
                         : pen;
            auto p = c1 ? point() : std::nullopt;
            if (!p)
                return bad;
            for (int i = 1; i <= kCurveSegments; ++i)
                path.lineTo(quadAt(pen, *c1, *p, static_cast<float>(i) / kCurveSegments));
            // T stores its derived control point too, so a chain of T commands goes on mirroring.
            lastControl = *c1;
            break;
        }
        case 'A': {
            auto rx = r.number();
            auto ry = rx ? r.number() : std::nullopt;
            auto rot = ry ? r.number() : std::nullopt;
            auto large = rot ? r.flag() : std::nullopt;
            auto sweep = large ? r.flag() : std::nullopt;
            auto p = sweep ? point() : std::nullopt;
            if (!p)
                return bad;
            arcTo(path, pen, *rx, *ry, *rot, *large, *sweep, *p);
            break;
        }
        case 'Z':
            path.close();
            break;
        default:
            return std::string("unsupported path command ") + command;
        }
        lastCommand = upper;
        if (upper == 'Z' && r.atNumber())
            return "numbers after a close command";
    }
    // An open subpath at the end of the data has no later command to store it.
    path.finish(false);
    return {};
}

// Tells absent from malformed: a missing optional attribute gives the fallback, while a missing
// required one or a text such as "5px" gives none.
std::optional<float> attrNumber(const Attributes& a, std::string_view name, bool required,
                                float fallback = 0) {
    const auto it = a.find(name);
    if (it == a.end())
        return required ? std::nullopt : std::optional<float>(fallback);
    NumberReader r(it->second);
    auto v = r.number();
    if (!v || !r.atEnd())
        return std::nullopt;
    return v;
}

void ellipse(std::vector<VectorIcon::Polyline>& out, float cx, float cy, float rx, float ry) {
    VectorIcon::Polyline line;
    constexpr int kSteps = 48;
    // The loop stops one step short of the full turn, as the closed flag draws the last edge. Each
    // step covers 7.5 degrees.
    for (int i = 0; i < kSteps; ++i) {
        const double a = 2 * std::numbers::pi * i / kSteps;
        line.points.push_back(
            {cx + rx * static_cast<float>(std::cos(a)), cy + ry * static_cast<float>(std::sin(a))});
    }
    line.closed = true;
    out.push_back(std::move(line));
}

std::string parseShape(const Element& e, std::vector<VectorIcon::Polyline>& out) {
    const auto& a = e.attributes;
    const std::string bad = "bad attributes in <" + e.name + ">";
    if (e.name == "path") {
        const auto d = a.find("d");
        if (d == a.end())
            return "<path> without data";
        return parsePath(d->second, out);
    }
    if (e.name == "circle" || e.name == "ellipse") {
        auto cx = attrNumber(a, "cx", false), cy = attrNumber(a, "cy", false);
        auto rx = attrNumber(a, e.name == "circle" ? "r" : "rx", true);
        auto ry = e.name == "circle" ? rx : attrNumber(a, "ry", true);
        if (!cx || !cy || !rx || !ry || *rx <= 0 || *ry <= 0)
            return bad;
        ellipse(out, *cx, *cy, *rx, *ry);
        return {};
    }
    if (e.name == "rect") {
        auto x = attrNumber(a, "x", false), y = attrNumber(a, "y", false);
        auto w = attrNumber(a, "width", true), h = attrNumber(a, "height", true);
        // The fallback of -1 marks a radius that was not given, which differs from an explicit 0
        // that asks for square corners.
        auto rx = attrNumber(a, "rx", false, -1), ry = attrNumber(a, "ry", false, -1);
        if (!x || !y || !w || !h || !rx || !ry || *w <= 0 || *h <= 0)
            return bad;
        float r1 = *rx >= 0 ? *rx : std::max(0.0f, *ry);
        // A radius given alone serves both axes, and it is copied before either is limited. A rect
        // of 4 by 20 with rx 5 starts with 5 and 5, then ends with 2 and 5.
        float r2 = *ry >= 0 ? *ry : r1;
        r1 = std::min(r1, *w / 2);
        r2 = std::min(r2, *h / 2);
        if (r1 <= 0 || r2 <= 0) {
            out.push_back({{{*x, *y}, {*x + *w, *y}, {*x + *w, *y + *h}, {*x, *y + *h}}, true});
            return {};
        }
        char d[512];
        // Writes the outline as path data so that parsePath flattens the corners. It starts after
        // the top left corner and runs clockwise, with each side followed by a quarter arc.
        std::snprintf(d, sizeof d,
                      "M%g %g H%g A%g %g 0 0 1 %g %g V%g A%g %g 0 0 1 %g %g H%g A%g %g 0 0 1 %g "
                      "%g V%g A%g %g 0 0 1 %g %g Z",
                      *x + r1, *y, *x + *w - r1, r1, r2, *x + *w, *y + r2, *y + *h - r2, r1, r2,
                      *x + *w - r1, *y + *h, *x + r1, r1, r2, *x, *y + *h - r2, *y + r2, r1, r2,
                      *x + r1, *y);
        return parsePath(d, out);
    }
    if (e.name == "line") {
        auto x1 = attrNumber(a, "x1", false), y1 = attrNumber(a, "y1", false);
        auto x2 = attrNumber(a, "x2", false), y2 = attrNumber(a, "y2", false);
        if (!x1 || !y1 || !x2 || !y2)
            return bad;
        // A line without length is dropped without an error.
        if (*x1 != *x2 || *y1 != *y2)
            out.push_back({{{*x1, *y1}, {*x2, *y2}}, false});
        return {};
    }
    if (e.name == "polyline" || e.name == "polygon") {
        const auto pts = a.find("points");
        if (pts == a.end())
            return bad;
        // Relies on the path rule that further pairs after a move are lines: "0,0 10,0 10,10"
        // becomes "M0,0 10,0 10,10", and a polygon adds the close.
        std::string d = "M" + pts->second;
        if (e.name == "polygon")
            d += "Z";
        return parsePath(d, out);
    }
    return "unsupported element <" + e.name + ">";
}

} // namespace

// The icon is meaningful only when the error is empty, because lines are added as the shapes are
// read and stay there if a later one fails.
IconParse parseSvgIcon(std::string_view document) {
    IconParse result;
    VectorIcon& icon = result.icon;
    std::size_t pos = 0;
    std::string error;
    auto root = nextTag(document, pos, error);
    if (!root || root->closing || root->name != "svg") {
        result.error = error.empty() ? "the document has no <svg> root" : error;
        return result;
    }
    if (const auto vb = root->attributes.find("viewBox"); vb != root->attributes.end()) {
        NumberReader r(vb->second);
        // The declarators are evaluated from left to right, which keeps the four reads in the
        // order of the attribute.
        auto x = r.number(), y = r.number(), w = r.number(), h = r.number();
        if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || !r.atEnd()) {
            result.error = "bad viewBox";
            return result;
        }
        icon.viewX = *x;
        icon.viewY = *y;
        icon.viewWidth = *w;
        icon.viewHeight = *h;
    }
    // An absent attribute gives width 1; a malformed, zero or negative one is an error.
    if (auto sw = attrNumber(root->attributes, "stroke-width", false, 1); sw && *sw > 0)
        icon.strokeWidth = *sw;
    else {
        result.error = "bad stroke-width";
        return result;
    }
    bool closed = root->selfClosing;
    while (!closed) {
        auto e = nextTag(document, pos, error);
        if (!e) {
            result.error = error.empty() ? "the document ends before </svg>" : error;
            return result;
        }
        if (e->closing) {
            if (e->name != "svg") {
                result.error = "unexpected </" + e->name + ">";
                return result;
            }
            closed = true;
            break;
        }
        // A shape may be written as <path ...></path>, but a child element or text inside it is
        // refused.
        if (!e->selfClosing) {
            // A shape with content: only its own closing tag may follow.
            auto end = nextTag(document, pos, error);
            if (!end || !end->closing || end->name != e->name) {
                result.error = "<" + e->name + "> is not closed";
                return result;
            }
        }
        if (auto err = parseShape(*e, icon.lines); !err.empty()) {
            result.error = err;
            return result;
        }
    }
    // Only blanks may follow the root. Since nextTag is not used here, even a comment after it
    // counts as content.
    std::size_t rest = pos;
    while (rest < document.size() && isSpace(document[rest]))
        ++rest;
    if (rest != document.size()) {
        result.error = "content after </svg>";
        return result;
    }
    // Shapes can be valid and still leave no line, such as a path with a single move.
    if (icon.lines.empty())
        result.error = "the icon draws nothing";
    return result;
}

// Needs a view box with at least one positive side, which the parser ensures for any box that it
// reads. A positive angle turns the icon clockwise, as y points down.
void drawVectorIcon(ImDrawList* list, const VectorIcon& icon, ImVec2 topLeft, float size,
                    ImU32 colour, float radians) {
    // The longer side fills the square and the shorter one is centred: a view of 24 by 12 at size
    // 48 is scaled by 2 and covers 48 by 24.
    const float scale = size / std::max(icon.viewWidth, icon.viewHeight);
    // A stroke never gets thinner than one pixel, however small the icon is.
    const float thickness = std::max(1.0f, icon.strokeWidth * scale);
    const ImVec2 centre(topLeft.x + size / 2, topLeft.y + size / 2);
    const float c = std::cos(radians), s = std::sin(radians);
    const float vx = icon.viewX + icon.viewWidth / 2, vy = icon.viewY + icon.viewHeight / 2;
    std::vector<ImVec2> pts;
    for (const auto& line : icon.lines) {
        pts.clear();
        for (const ImVec2& p : line.points) {
            // Coordinates are taken relative to the middle of the view, so that the rotation turns
            // the icon about its own centre.
            const float x = (p.x - vx) * scale, y = (p.y - vy) * scale;
            pts.push_back({centre.x + c * x - s * y, centre.y + s * x + c * y});
        }
        list->AddPolyline(pts.data(), static_cast<int>(pts.size()), colour,
                          line.closed ? ImDrawFlags_Closed : ImDrawFlags_None, thickness);
        // Round caps and joins: a dot of the stroke's width at open ends and sharp turns.
        const float r = thickness / 2;
        // Strokes thinner than 1.8 pixels go without dots.
        if (r < 0.9f)
            continue;
        const std::size_t n = pts.size();
        for (std::size_t i = 0; i < n; ++i) {
            const bool end = !line.closed && (i == 0 || i + 1 == n);
            bool corner = false;
            if (!end && n >= 3) {
                // The indices wrap around for closed lines, where the first and last points are
                // neighbours. In an open line those two are ends and do not get here.
                const ImVec2& a = pts[(i + n - 1) % n];
                const ImVec2& b = pts[i];
                const ImVec2& d = pts[(i + 1) % n];
                const float ux = b.x - a.x, uy = b.y - a.y, wx = d.x - b.x, wy = d.y - b.y;
                const float lu = std::sqrt(ux * ux + uy * uy), lw = std::sqrt(wx * wx + wy * wy);
                // The quotient is the cosine of the turn, and below 0.85 means a turn of more than
                // about 32 degrees. The steps of a circle turn by 7.5 degrees and get no dots,
                // while a right angle has cosine 0 and gets one. The length tests come first to
                // avoid dividing by zero.
                corner = lu > 0 && lw > 0 && (ux * wx + uy * wy) / (lu * lw) < 0.85f;
            }
            if (end || corner)
                list->AddCircleFilled(pts[i], r, colour, 12);
        }
    }
}

} // namespace tagwright::platform
