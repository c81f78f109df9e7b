// What a recording says about its channels beyond their numbers: a name, a
// physical unit with its scale and offset, and free notes. The bounds and
// checks here are the only ones: the tool's options, the stream's metadata
// and files read back all apply them, so whatever reaches a file, a page or
// a terminal is text that fits them. Header only: the stream's codec, built
// on its own, uses it too.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::acquire {

inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxUnitBytes = 16;
inline constexpr std::size_t kMaxNoteBytes = 1000;
inline constexpr std::size_t kMaxNotes = 32;
// All notes together: what the stream's metadata keep room for.
inline constexpr std::size_t kMaxNotesBytes = 2048;

// A physical value of a channel: volts x scale + offset, in unit. A channel
// without a unit is not scaled.
struct ChannelLabel {
    std::string name;  // "": none
    std::string unit;  // "": none
    double scale = 1;
    double offset = 0;
    bool Scaled() const { return !unit.empty(); }
    bool operator==(const ChannelLabel& o) const {
        return name == o.name && unit == o.unit && scale == o.scale && offset == o.offset;
    }
};

// The code point at t[*i], advancing *i; -1 for anything not UTF-8.
inline long NextCodePoint(std::string_view t, std::size_t* i) {
    const auto c = static_cast<unsigned char>(t[(*i)++]);
    if (c < 0x80) return c;
    int more = 0;
    long cp = 0, least = 0;
    if ((c & 0xE0) == 0xC0) {
        more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3, cp = c & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    for (; more > 0; --more) {
        if (*i >= t.size()) return -1;
        const auto d = static_cast<unsigned char>(t[(*i)++]);
        if ((d & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

namespace label_detail {

// "" for 1 to max bytes of UTF-8 without control characters (C0, DEL, C1),
// without spaces at either end and without any of refused; else what is
// wrong with it.
inline std::string TextProblem(std::string_view t, std::size_t max, std::string_view refused) {
    if (t.empty()) return "is empty";
    if (t.size() > max) return "is longer than " + std::to_string(max) + " bytes";
    for (std::size_t i = 0; i < t.size();) {
        const long cp = NextCodePoint(t, &i);
        if (cp < 0) return "is not UTF-8";
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            return "holds a control character";
        if (cp < 0x80 && refused.find(static_cast<char>(cp)) != std::string_view::npos)
            return std::string("holds '") + static_cast<char>(cp) + "'";
    }
    if (t.front() == ' ' || t.back() == ' ') return "begins or ends with a space";
    return "";
}

}  // namespace label_detail

// What is wrong with a channel name, a unit, a scale or an offset; "" when
// nothing. Commas and double quotes would split or quote a CSV cell,
// brackets close a header's unit, and a colon ends --unit's unit.
inline std::string NameProblem(std::string_view name) {
    return label_detail::TextProblem(name, kMaxNameBytes, ",\"");
}
inline std::string UnitProblem(std::string_view unit) {
    // A scaled column in V could not be told from the volts column.
    if (unit == "V") return "is V, which the volts columns are already in: name another";
    return label_detail::TextProblem(unit, kMaxUnitBytes, ",\"[]:");
}
inline std::string ScaleProblem(double scale) {
    return !std::isfinite(scale) ? "is not a finite number" : scale == 0 ? "is zero" : "";
}
inline std::string OffsetProblem(double offset) {
    return std::isfinite(offset) ? "" : "is not a finite number";
}
// A label as a whole: a name and a unit only where given, a scale and an
// offset only with a unit.
inline std::string LabelProblem(const ChannelLabel& l) {
    std::string p;
    if (!l.name.empty() && !(p = NameProblem(l.name)).empty()) return "name " + p;
    if (l.unit.empty()) {
        if (l.scale != 1 || l.offset != 0) return "a scale or offset without a unit";
        return "";
    }
    if (!(p = UnitProblem(l.unit)).empty()) return "unit " + p;
    if (!(p = ScaleProblem(l.scale)).empty()) return "scale " + p;
    if (!(p = OffsetProblem(l.offset)).empty()) return "offset " + p;
    return "";
}
// Notes: at most kMaxNotes of 1 to kMaxNoteBytes each, kMaxNotesBytes in all.
inline std::string NotesProblem(const std::vector<std::string>& notes) {
    if (notes.size() > kMaxNotes) return "more than " + std::to_string(kMaxNotes) + " notes";
    std::size_t all = 0;
    for (std::size_t k = 0; k < notes.size(); ++k) {
        const std::string p = label_detail::TextProblem(notes[k], kMaxNoteBytes, "");
        if (!p.empty()) return "note " + std::to_string(k + 1) + " " + p;
        all += notes[k].size();
    }
    if (all > kMaxNotesBytes)
        return "the notes together are longer than " + std::to_string(kMaxNotesBytes) + " bytes";
    return "";
}

}  // namespace korvat::acquire
