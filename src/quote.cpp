/*
 * Text is walked one code point at a time by a single UTF-8 iterator, and the callback given to it
 * decides what to keep, copy or escape and whether to go on. Ill-formed bytes come out of that
 * iterator as U+FFFD, so whatever is rebuilt from its code points is valid UTF-8. Trimming instead
 * cuts the original bytes at the offsets it reports. No state is kept between calls.
 */
#include "quote.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace pimbrel::quote {
namespace {

// The unsafe macro checks neither the value nor the room. Both hold here: the iterator yields only
// Unicode scalar values, and the array has room for the longest encoding.
void append_code_point(std::string &out, UChar32 c) {
    std::array<uint8_t, U8_MAX_LENGTH> bytes{};
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, static_cast<uint32_t>(c));
    out.append(reinterpret_cast<const char *>(bytes.data()), static_cast<std::size_t>(length));
}

// Calls visit(code point, byte offset, byte length) for each code point of
// valid UTF-8.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(bytes, offset, length, c);
        if (!visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start))) {
            break;
        }
    }
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool needs_code_point_escape(UChar32 c) {
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:        // Cc
    case U_FORMAT_CHAR:         // Cf
    case U_SURROGATE:           // Cs
    case U_PRIVATE_USE_CHAR:    // Co
    case U_UNASSIGNED:          // Cn
    case U_LINE_SEPARATOR:      // Zl
    case U_PARAGRAPH_SEPARATOR: // Zp
        return true;
    case U_SPACE_SEPARATOR: // Zs
        return c != U' ';
    default:
        // A combining mark such as U+0301 would otherwise attach to the opening quote or to the
        // character before it.
        return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    // ICU's U8_NEXT_OR_FFFD steps over exactly one maximal subpart of an
    // ill-formed sequence, as the Unicode standard recommends.
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&out](UChar32 c, std::size_t, std::size_t) {
        append_code_point(out, c);
        return true;
    });
    return out;
}

std::string trim_white_space(std::string_view text) {
    // Stays at the end when no other character is found, so text that is all white space gives an
    // empty result.
    std::size_t begin = text.size();
    for_each_code_point(text, [&begin](UChar32 c, std::size_t offset, std::size_t) {
        if (is_white_space(c)) {
            return true;
        }
        begin = offset;
        return false;
    });
    std::size_t end = begin;
    // Offsets here count from begin. For "  a b \n", begin is 2 and the last hit is b at offset 2,
    // so end is 2 + 2 + 1 = 5 and "a b" remains.
    for_each_code_point(text.substr(begin), [&end, begin](UChar32 c, std::size_t offset, std::size_t length) {
        if (!is_white_space(c)) {
            end = begin + offset + length;
        }
        return true;
    });
    return std::string{text.substr(begin, end - begin)};
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for_each_code_point(text, [&out](UChar32 c, std::size_t, std::size_t) {
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (needs_code_point_escape(c)) {
                std::array<char, 16> escape{};
                std::snprintf(escape.data(), escape.size(), "\\u{%x}", static_cast<unsigned>(c));
                out += escape.data();
            } else {
                append_code_point(out, c);
            }
        }
        return true;
    });
    out += '"';
    return out;
}

// Decoding comes first because trimming expects valid UTF-8.
std::string error_text(std::string_view standard_error) { return trim_white_space(decode_utf8_lossy(standard_error)); }

} // namespace pimbrel::quote
