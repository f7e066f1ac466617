// How a tool's error output is turned into the one line the user reads.
#include "quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pimbrel::quote {
namespace {

using namespace std::string_literals;

// One table row, shared by the three parameterised suites below. Each suite passes input to a
// different function and compares the whole result with expected, while what only labels a
// failure.
struct Case {
    const char *what;
    // Holds its own length, so a NUL can sit inside it. That needs the s suffix on the literal:
    // "a\0b"s is three bytes, while a plain "a\0b" would stop at the NUL and arrive as "a".
    std::string input;
    std::string expected;
};

class QuotedTest : public ::testing::TestWithParam<Case> {};

TEST_P(QuotedTest, Quotes) {
    const Case &c = GetParam();
    // The qualified name keeps argument-dependent lookup out: for a std::string argument, a bare
    // quoted would also consider std::quoted wherever <iomanip> is included.
    EXPECT_EQ(quote::quoted(c.input), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuotedTest,
    ::testing::Values(
        Case{"empty", "", R"("")"}, Case{"plain", "abc", R"("abc")"},
        Case{"double quote", R"(say "hi")", R"("say \"hi\"")"}, Case{"single quote kept", "it's", R"("it's")"},
        Case{"backslash", R"(a\b)", R"("a\\b")"}, Case{"line feed", "a\nb", R"("a\nb")"},
        Case{"carriage return", "a\rb", R"("a\rb")"}, Case{"tab", "a\tb", R"("a\tb")"},
        Case{"NUL", "a\0b"s, R"("a\0b")"}, Case{"other C0 control", "\x01\x1b[0m", R"("\u{1}\u{1b}[0m")"},
        Case{"DEL and C1 control", "\x7f\xc2\x85", R"("\u{7f}\u{85}")"}, Case{"space kept", "a b", R"("a b")"},
        Case{"no-break space (Zs)",
             "a\xc2\xa0"
             "b",
             R"("a\u{a0}b")"},
        Case{"ideographic space (Zs)", "\xe3\x80\x80", R"("\u{3000}")"},
        Case{"zero width space (Cf)",
             "a\xe2\x80\x8b"
             "b",
             R"("a\u{200b}b")"},
        Case{"soft hyphen (Cf)", "\xc2\xad", R"("\u{ad}")"},
        Case{"byte order mark (Cf)", "\xef\xbb\xbf", R"("\u{feff}")"},
        Case{"line separator (Zl)", "\xe2\x80\xa8", R"("\u{2028}")"},
        Case{"paragraph separator (Zp)", "\xe2\x80\xa9", R"("\u{2029}")"},
        Case{"private use (Co)", "\xee\x80\x80", R"("\u{e000}")"},
        Case{"unassigned (Cn)", "\xf3\xa0\x80\x80", R"("\u{e0000}")"},
        Case{"noncharacter (Cn)", "\xef\xbf\xbe", R"("\u{fffe}")"},
        Case{"combining acute (Grapheme_Extend)", "e\xcc\x81", R"("e\u{301}")"},
        Case{"variation selector (Grapheme_Extend)", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
        Case{"zero width joiner (Cf)", "\xe2\x80\x8d", R"("\u{200d}")"},
        Case{"printable non-ASCII kept", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
             "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
        Case{"emoji kept", "\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},
        Case{"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""}));

class DecodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTest, ReplacesEachMaximalInvalidSubpart) {
    const Case &c = GetParam();
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.what;
}

const std::string fffd = "\xef\xbf\xbd";

// The number of replacements depends on how far a sequence could still have been valid. The bytes
// e2 82 begin a valid sequence, so together they give one, and the a after them survives. After ed
// only 80 to 9f may follow, so in ed a0 80 each byte fails alone and gives three; f4 90 80 80
// gives four likewise, as f4 allows only 80 to 8f.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTest,
                         ::testing::Values(Case{"valid", "ok \xc3\xa9", "ok \xc3\xa9"},
                                           Case{"lone continuation",
                                                "a\x80"
                                                "b",
                                                "a" + fffd + "b"},
                                           Case{"two lone continuations", "\x80\x80", fffd + fffd},
                                           Case{"truncated three-byte sequence",
                                                "\xe2\x82"
                                                "a",
                                                fffd + "a"},
                                           Case{"truncated at the end", "a\xf0\x9f\x8e", "a" + fffd},
                                           Case{"overlong encoding", "\xc0\xaf", fffd + fffd},
                                           Case{"encoded surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
                                           Case{"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
                                           Case{"Latin-1 byte", "caf\xe9", "caf" + fffd}, Case{"0xFF", "\xff", fffd}));

class TrimTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrimTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const Case &c = GetParam();
    EXPECT_EQ(trim_white_space(c.input), c.expected) << c.what;
}

// Trimming has a narrower notion of blank than quoting has of unprintable: zero width space and
// NUL stay here, though quoted escapes both.
INSTANTIATE_TEST_SUITE_P(Table, TrimTest,
                         ::testing::Values(Case{"nothing to trim", "abc", "abc"},
                                           Case{"ASCII ends", " \t\n\v\f\rabc\r\n ", "abc"},
                                           Case{"only white space", " \n\t ", ""}, Case{"empty", "", ""},
                                           Case{"inside kept", "  a  b\n\nc  ", "a  b\n\nc"},
                                           Case{"NEL, no-break and ideographic spaces",
                                                "\xc2\x85\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf\xe2\x81\x9f", "x"},
                                           Case{"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
                                           Case{"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8ax", "x"},
                                           Case{"zero width space is not white space", "\xe2\x80\x8bx\xe2\x80\x8b",
                                                "\xe2\x80\x8bx\xe2\x80\x8b"},
                                           Case{"NUL is not white space", "\0x"s, "\0x"s}));

TEST(ErrorTextTest, DecodesThenTrims) {
    EXPECT_EQ(error_text("\nabc\n"), "abc");
    // The invalid byte becomes U+FFFD, which is not white space, so it remains when the space and
    // line feed after it go.
    EXPECT_EQ(error_text("\xff \n"), fffd);
    // The line feed between the two lines survives trimming, and quoted then writes it as an
    // escape, which leaves a single line.
    EXPECT_EQ(quote::quoted(error_text("\nline one\nsaid \"two\"\n")), R"("line one\nsaid \"two\"")");
}

} // namespace
} // namespace pimbrel::quote
