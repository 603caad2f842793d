// Which family names the shell's style sheets ask the font system about, and the sheets with the
// names that nothing on the machine knows left out: never a change anywhere else in the sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/font_stacks.hpp"

namespace vorblin::shell {
namespace {

// Checks the three steps that work on the text of a style sheet: collecting the family names it
// asks for, taking out those reported absent, and recognising pages that bring fonts of their own.
// Each test runs a table of texts through one function and compares the whole result, so an
// unwanted change in spelling, order or spacing fails too. The steps are pure text functions here:
// the absent names are given by the table, and no font system is asked.
TEST(FontStacks, NamesOfTheFontFamilyLists)
{
    // The expected names keep the spelling and order of the sheet, without their quotes.
    struct Case {
        const char* name;
        const char* css;
        std::vector<std::string> families;
    };
    // The braced list lives as long as the loop, so the references into it stay valid. A value
    // that is not understood as a whole yields nothing at all: "var(--f), Foo" does not even give
    // Foo, since a partly read list could not be rewritten reliably.
    for (const auto& c :
        {
            // sans-serif is missing from the result because it is generic and needs no lookup,
            // while -apple-system counts as a name despite its leading hyphen. In the next case
            // BAR and foo repeat bar and Foo, so the first spelling stays and three names remain.
            Case { "the launcher's stack",
                ":root {\n    font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;\n}",
                { "-apple-system", "BlinkMacSystemFont", "Segoe UI" } },
            Case { "each name once, in order, without regard to case",
                "a{font-family:Foo,bar}b{font-family: BAR , foo, Baz !important}", { "Foo", "bar", "Baz" } },
            Case { "unquoted words are one name with one space", "p { font-family: Segoe\n   UI, serif }",
                { "Segoe UI" } },
            Case { "single quotes", "p{font-family:'Noto Sans',monospace}", { "Noto Sans" } },
            Case { "generic families and keywords are no names",
                "p{font-family:system-ui,ui-monospace,Serif}q{font-family:inherit}", {} },
            Case { "the font shorthand is not read", "button { font: inherit; } p { font: 12px Foo, serif }",
                {} },
            Case { "a comment is not a declaration", "/* font-family: Foo, serif; */ p { color: red }", {} },
            Case { "a quoted text is not a declaration", "p::after { content: \"; font-family: Foo\" }", {} },
            Case { "a longer property is another property", "p { font-family-x: Foo; -x-font-family: Bar }",
                {} },
            Case { "a value with a function is left alone", "p { font-family: var(--f), Foo }", {} },
            Case { "a value with an escape is left alone", "p { font-family: F\\6f o, serif }", {} },
            Case { "a value with a comment is left alone", "p { font-family: Foo /* x */, serif }", {} },
            Case { "a value that is no list of names is left alone",
                "p { font-family: Foo, , serif } q { font-family: 12px }", {} },
            Case { "an open string ends nothing", "p { font-family: \"Foo, serif }", {} },
            Case { "a name in UTF-8", "p { font-family: Schriftart-Ä, serif }", { "Schriftart-Ä" } },
        }) {
        // Adds the name of the case to a failure, as the comparison alone would not tell which row
        // it belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(font_stack_families(c.css), c.families);
    }
}

TEST(FontStacks, AbsentNamesAreLeftOutAndNothingElseChanges)
{
    // The absent names match without regard to case: "blinkmacsystemfont" takes out
    // BlinkMacSystemFont.
    struct Case {
        const char* name;
        const char* css;
        FamilyNames absent;
        const char* served;
    };
    // Shared by three cases, one of which expects it back byte for byte. The colour and the button
    // rule are there to show that text around the list survives.
    const char* launcher
        = ":root {\n    font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;\n"
          "    color: #17293b;\n}\nbutton {\n    font: inherit;\n}\n";
    // A name goes together with its comma and the blanks around it: "A, B , C !important" without
    // b becomes "A, C !important", and "Y,X" without X becomes "Y". If every name is absent, as
    // with X and "Y", the list stays as it was, because an empty value would make the declaration
    // invalid.
    for (const auto& c : {
             // Three names go, and the generic family moves up to the front with the single blank
             // after the colon kept.
             Case { "the launcher on a machine without the three", launcher,
                 { "-apple-system", "blinkmacsystemfont", "Segoe UI" },
                 ":root {\n    font-family: sans-serif;\n    color: #17293b;\n}\nbutton {\n    font: "
                 "inherit;\n}\n" },
             Case { "the launcher where Segoe UI is installed", launcher,
                 { "-apple-system", "BlinkMacSystemFont" },
                 ":root {\n    font-family: \"Segoe UI\", sans-serif;\n    color: #17293b;\n}\nbutton {\n    "
                 "font: "
                 "inherit;\n}\n" },
             Case { "nothing absent", launcher, {}, launcher },
             Case { "a name in the middle, and !important kept", "p{font-family: A, B , C !important}",
                 { "b" }, "p{font-family: A, C !important}" },
             Case { "every declaration", "p{font-family:X,serif}q{font-family:Y,X}", { "X" },
                 "p{font-family:serif}q{font-family:Y}" },
             Case { "a list with nothing left stays", "p { font-family: X, \"Y\"; }", { "X", "Y" },
                 "p { font-family: X, \"Y\"; }" },
             Case { "a value that is left alone keeps the name", "p { font-family: var(--f), X; }", { "X" },
                 "p { font-family: var(--f), X; }" },
             Case { "the same words elsewhere stay",
                 "/* X, serif */ p::after { content: \"X\" } p { font-family: X, serif }", { "X" },
                 "/* X, serif */ p::after { content: \"X\" } p { font-family: serif }" },
         }) {
        SCOPED_TRACE(c.name);
        // Compares the entire sheet and not just the list, so the same word in a comment or in a
        // content text is covered as well.
        EXPECT_EQ(drop_font_families(c.css, c.absent), c.served);
    }
}

TEST(FontStacks, FontsOfThePagesOwnKeepEveryName)
{
    // The text may be a style sheet, a script or markup, since a page can declare its fonts in any
    // of them.
    struct Case {
        const char* text;
        bool own;
    };
    // A font the page loads itself is not installed on the machine, so a lookup would call it
    // absent and its name would be dropped wrongly. Both the rule, in either case, and the
    // FontFace constructor count as a declaration. An @ alone does not: neither @media nor a mail
    // address may keep absent names in the sheet.
    for (const auto& [text, own] : {
             Case { "@font-face { font-family: Inter; src: url(inter.woff2); }", true },
             Case { "@FONT-FACE{font-family:X}", true },
             Case { "document.fonts.add(new FontFace('Inter', 'url(inter.woff2)'));", true },
             Case { ":root { font-family: -apple-system, sans-serif; } @media (min-width: 1px) {}", false },
             Case { "<p>E-Mail: info@example.de</p>", false },
             Case { "", false },
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(declares_own_fonts(text), own);
    }
}

}  // namespace
}  // namespace vorblin::shell
