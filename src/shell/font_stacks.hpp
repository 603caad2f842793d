// The font-family lists of the shell's own style sheets, and the same sheets with the families
// that the machine's font system does not know left out.
//
// The engine walks a font-family list for every distinct size and weight of text, and asks the
// font system for each name in turn; a name that no font and no font rule knows is asked for again
// for every size and weight, and each of those questions costs the font system a match against
// its whole configuration (on Linux ~2.5 ms each, ~50 ms for the launcher's first layout with
// three such names). A name that nothing knows can never be chosen, neither as the first font nor
// for the characters another font lacks, so leaving it out changes nothing on the screen.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorblin::shell {

// Compares family names as CSS does: ASCII letters without regard to case.
struct FamilyNameLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using FamilyNames = std::set<std::string, FamilyNameLess>;

// The family names of every font-family declaration in `css`, each once, in order of first
// appearance; generic families (sans-serif, system-ui, ...) and CSS-wide keywords are not names.
// A declaration whose value is anything but a plain list of names (var(), escapes, comments in the
// value) is skipped. An unquoted name is given as the engine reads it: its words joined by one space.
std::vector<std::string> font_stack_families(std::string_view css);

// Whether `text` (a style sheet, a document or a script of the page) may give the page fonts of its
// own (`@font-face`, or the script interface `FontFace`): their names are known to the engine but
// not to the font system, so while any asset may declare one, no name may be left out.
bool declares_own_fonts(std::string_view text);

// `css` with the `absent` names left out of every font-family list that font_stack_families reads.
// A list that would be left without any entry stays as it is; everything else of the sheet stays
// byte for byte.
std::string drop_font_families(std::string_view css, const FamilyNames& absent);

}  // namespace vorblin::shell
