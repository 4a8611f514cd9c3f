/*
 * Parses corrections, one JSON object per line, and works out what a correction means for a scan
 * of known size. ReadCorrections splits the input into lines and hands each one that isn't blank
 * to ParseLine, which checks form and ranges without knowing any image. ApplyCorrection comes
 * later, when width and height are known, and derives boxes and crop rectangle from the corners.
 * The two share only the Correction records, whose line number reappears in ApplyCorrection's
 * message. Both report failure by false and *error, and their output may then be partly filled.
 */
#include "tools/autocrop/Corrections.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/autocrop/Options.h"
#include "tools/common/Paths.h"

namespace autocrop {
namespace {

using Json = nlohmann::json;

constexpr double kPi = 3.14159265358979323846;
constexpr std::int32_t kMaxPage = 1000000;

// Integers and floats both pass, so a caller may read either with get<double>() afterwards; test
// this first, as get throws on other types.
bool IsNumber(const Json& j) { return j.is_number() && std::isfinite(j.get<double>()); }

// The angle of the side from the first corner to the second, in (-45, 45].
double AngleOf(const std::array<kel::Point, 4>& c) {
    // y grows downwards, so a positive angle is clockwise on screen. Quarter turns are folded
    // away: a first side from (0, 0) to (0, 100) measures 90 and becomes 0, and one of 135 becomes
    // 45. Exactly -45 becomes 45, so each direction has one value.
    double angle = std::atan2(c[1].y - c[0].y, c[1].x - c[0].x) * 180.0 / kPi;
    while (angle <= -45.0) angle += 90.0;
    while (angle > 45.0) angle -= 90.0;
    return angle;
}

// One line's object as a correction; "" or the reason it is not one.
std::string ParseLine(const std::string& text, Correction* c) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The byte is counted within this line, as each line is parsed as a text of its own.
        return "not JSON (at byte " + std::to_string(e.byte) + ")";
    }
    if (!j.is_object()) return "not a JSON object";
    const auto file = j.find("file");
    if (file == j.end() || !file->is_string()) return "\"file\" must be a file name";
    c->file = file->get<std::string>();
    if (c->file.empty()) return "\"file\" must be a file name";
    const auto page = j.find("page");
    // IsNumber stands first because the tests after it read the value. 2.0 passes as page 2 and
    // 1.5 fails the floor test; the upper limit keeps the cast below within 32 bits.
    if (page == j.end() || !IsNumber(*page) || page->get<double>() < 0.0 ||
        page->get<double>() > kMaxPage || std::floor(page->get<double>()) != page->get<double>())
        return "\"page\" must be a whole number, 0 or more";
    c->page = static_cast<std::int32_t>(page->get<double>());
    const auto content = j.find("content");
    // A missing or non-string content becomes "" here and so ends in the last branch below, with
    // the same message as an unknown word.
    const std::string name =
        content != j.end() && content->is_string() ? content->get<std::string>() : "";
    if (name == "found")
        c->content = kel::Content::Found;
    else if (name == "none")
        c->content = kel::Content::None;
    else if (name == "whole")
        c->content = kel::Content::Whole;
    else
        return "\"content\" must be \"found\", \"none\" or \"whole\"";
    const auto items = j.find("items");
    if (items == j.end() || !items->is_array()) return "\"items\" must be a list";
    if (items->size() > kMaxCorrectionItems)
        return "more than " + std::to_string(kMaxCorrectionItems) + " items";
    // Only "whole" may come with or without items. ApplyCorrection relies on "found" having at
    // least one, since it takes the union of their boxes.
    if (c->content == kel::Content::None && !items->empty())
        return "a scan with content \"none\" has no items";
    if (c->content == kel::Content::Found && items->empty())
        return "content \"found\" needs at least one item";
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Json& item = (*items)[i];
        const std::string which = "item " + std::to_string(i + 1) + ": ";
        if (!item.is_object()) return which + "not a JSON object";
        const auto corners = item.find("corners");
        if (corners == item.end() || !corners->is_array() || corners->size() != 4)
            return which + "\"corners\" must be 4 points [x, y]";
        CorrectedItem out;
        // The order of the points is kept as given, and AngleOf measures the side from the first
        // to the second.
        for (std::size_t k = 0; k < 4; ++k) {
            const Json& p = (*corners)[k];
            if (!p.is_array() || p.size() != 2 || !IsNumber(p[0]) || !IsNumber(p[1]))
                return which + "\"corners\" must be 4 points [x, y] of finite numbers";
            out.corners[k] = kel::Point{p[0].get<double>(), p[1].get<double>()};
        }
        // A given angle is taken as it stands, without comparing it with the corners. -45 is
        // accepted here, although AngleOf would give 45 for such a side.
        const auto angle = item.find("angle");
        if (angle == item.end()) {
            out.angle = AngleOf(out.corners);
        } else {
            if (!IsNumber(*angle) || std::fabs(angle->get<double>()) > 45.0)
                return which + "\"angle\" must be a number of degrees, -45 to 45";
            out.angle = angle->get<double>();
        }
        // The box is checked for its form only and its numbers are dropped.
        const auto box = item.find("box");
        if (box != item.end() &&
            (!box->is_array() || box->size() != 4 ||
             !std::all_of(box->begin(), box->end(), [](const Json& v) { return IsNumber(v); })))
            return which + "\"box\" must be 4 numbers [l, t, r, b]";
        c->items.push_back(out);
    }
    return "";
}

}  // namespace

bool ReadCorrections(const std::string& path, std::vector<Correction>* out, std::string* error) {
    const std::string where = "--items-from " + EscapedName(path) + ": ";
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != kStdStream) {
        file.open(path, std::ios::binary);
        if (!file) {
            *error = where + "cannot read the corrections";
            return false;
        }
        in = &file;
    }
    // Read byte by byte through the stream's buffer, keeping at most one byte
    // more of a line than it may hold.
    std::streambuf* bytes = in->rdbuf();
    std::string line;
    // Blank lines are counted too, so the number in a message matches what an editor shows.
    for (std::size_t number = 1;; ++number) {
        line.clear();
        bool any = false, tooLong = false;
        int ch = 0;
        while ((ch = bytes->sbumpc()) != std::char_traits<char>::eof() && ch != '\n') {
            any = true;
            // The one extra byte leaves room for the \r of a \r\n ending: 1048576 bytes and a \r
            // still fit, and the \r is taken off before the length is tested below.
            if (line.size() <= kMaxCorrectionLine)
                line.push_back(static_cast<char>(ch));
            else
                tooLong = true;
        }
        // Ends after a final newline without making an extra line. A last line without a newline
        // has set `any`, so it is still handled and the loop ends at the bottom.
        if (ch == std::char_traits<char>::eof() && !any) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (tooLong || line.size() > kMaxCorrectionLine) {
            *error = where + "line " + std::to_string(number) + ": longer than " +
                     std::to_string(kMaxCorrectionLine) + " bytes";
            return false;
        }
        if (line.find_first_not_of(" \t") != std::string::npos) {
            Correction c;
            c.line = number;
            const std::string reason = ParseLine(line, &c);
            if (!reason.empty()) {
                *error = where + "line " + std::to_string(number) + ": " + reason;
                return false;
            }
            out->push_back(std::move(c));
        }
        if (ch == std::char_traits<char>::eof()) break;
    }
    return true;
}

bool ApplyCorrection(const Correction& c, std::int32_t width, std::int32_t height, double marginPx,
                     std::vector<kel::Item>* items, kel::Content* content, IMAGE_RECT* rect,
                     std::string* error) {
    const double w = width, h = height;
    // Copied because the outline of the scan may have to be added, while the correction itself
    // stays unchanged.
    std::vector<CorrectedItem> given = c.items;
    if (c.content == kel::Content::Whole && given.empty())
        given.push_back(
            {{kel::Point{0, 0}, kel::Point{w, 0}, kel::Point{w, h}, kel::Point{0, h}}, 0.0});
    items->clear();
    for (std::size_t i = 0; i < given.size(); ++i) {
        kel::Item item;
        item.corners = given[i].corners;
        item.angle = given[i].angle;
        double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
        // The box is the upright extent of all four corners, so a turned item gets a box larger
        // than itself.
        for (const kel::Point& p : item.corners) {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        // The pixels whose centres lie inside, as the detection gives them.
        const double l = std::ceil(x0 - 0.5), r = std::floor(x1 - 0.5);
        // Pixel i has its centre at i + 0.5. An extent from 10.6 to 20.7 gives ceil(10.1) = 11 to
        // floor(20.2) = 20, both inclusive.
        const double t = std::ceil(y0 - 0.5), b = std::floor(y1 - 0.5);
        // This must come before the clamping, which would move an item outside the image onto its
        // border pixels. l > r means that no centre is covered: 10.6 to 11.4 gives 11 and 10.
        if (r < 0.0 || b < 0.0 || l > w - 1.0 || t > h - 1.0 || l > r || t > b) {
            *error = "correction line " + std::to_string(c.line) + ": item " +
                     std::to_string(i + 1) + " covers no pixel of the image";
            return false;
        }
        // Clamped while still a double, since converting a negative value to unsigned would not
        // give 0.
        item.left = static_cast<std::uint32_t>(std::clamp(l, 0.0, w - 1.0));
        item.right = static_cast<std::uint32_t>(std::clamp(r, 0.0, w - 1.0));
        item.top = static_cast<std::uint32_t>(std::clamp(t, 0.0, h - 1.0));
        item.bottom = static_cast<std::uint32_t>(std::clamp(b, 0.0, h - 1.0));
        item.score = 1.0;
        item.basis = kel::ItemBasis::Edges;
        // Tested on the clamped box, so an item running past the scan counts as touching.
        item.touchesBorder = item.left == 0 || item.top == 0 ||
                             item.right == static_cast<std::uint32_t>(width - 1) ||
                             item.bottom == static_cast<std::uint32_t>(height - 1);
        items->push_back(item);
    }
    *content = c.content;
    if (c.content == kel::Content::None) {
        *rect = IMAGE_RECT{0, 0, 0, 0};
    } else if (c.content == kel::Content::Whole) {
        *rect = IMAGE_RECT{0, 0, static_cast<std::uint32_t>(width - 1),
                           static_cast<std::uint32_t>(height - 1)};
    } else {
        // The union widened by the margin, rounded as the detection rounds it.
        double l = 1e300, t = 1e300, r = -1e300, b = -1e300;
        // The union is taken over the clamped boxes, so parts of an item outside the image do not
        // widen it.
        for (const kel::Item& item : *items) {
            l = std::min(l, static_cast<double>(item.left));
            t = std::min(t, static_cast<double>(item.top));
            r = std::max(r, static_cast<double>(item.right));
            b = std::max(b, static_cast<double>(item.bottom));
        }
        // std::round takes halves away from zero: a box from 10 to 20 with a margin of 2.5 becomes
        // 8 to 23.
        double L = std::clamp(std::round(l - marginPx), 0.0, w - 1.0);
        double R = std::clamp(std::round(r + marginPx), 0.0, w - 1.0);
        double T = std::clamp(std::round(t - marginPx), 0.0, h - 1.0);
        double B = std::clamp(std::round(b + marginPx), 0.0, h - 1.0);
        // A negative margin can make the sides cross: 10 to 20 with -8 gives 18 and 12, and both
        // then become the middle, 15, so the rectangle keeps at least one pixel.
        if (L > R) L = R = std::round(0.5 * (l + r));
        if (T > B) T = B = std::round(0.5 * (t + b));
        *rect = IMAGE_RECT{static_cast<std::uint32_t>(L), static_cast<std::uint32_t>(T),
                           static_cast<std::uint32_t>(R), static_cast<std::uint32_t>(B)};
    }
    return true;
}

}  // namespace autocrop
