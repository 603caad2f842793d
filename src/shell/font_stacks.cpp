/*
 * Finds the plain font-family lists of a style sheet, reports the families they name and rewrites
 * the sheet without the absent ones. Both public list functions go through `declarations`, which
 * scans the sheet once and hands each value to parse_value, which splits it at commas and gives
 * each entry to parse_item. Whatever these do not fully understand is left out of the result, and
 * so stays untouched in the sheet. Entries carry offsets into the sheet, so they are valid only
 * with the text they were parsed from.
 */
#include "shell/font_stacks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "shell/text.hpp"

namespace vorblin::shell {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Letters, digits, '-', '_' and any byte of a UTF-8 sequence: what an unquoted name's words
// consist of without escapes.
bool is_name_char(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || byte >= 0x80;
}

// Holds the CSS-wide keywords too, since neither kind is a font that could be looked up.
bool is_generic(std::string_view word)
{
    static constexpr std::array<std::string_view, 22> generic { "serif", "sans-serif", "cursive", "fantasy",
        "monospace", "system-ui", "emoji", "math", "fangsong", "ui-serif", "ui-sans-serif", "ui-monospace",
        "ui-rounded", "-webkit-body", "-webkit-pictograph", "inherit", "initial", "unset", "revert",
        "revert-layer", "default", "-webkit-standard" };
    return std::ranges::any_of(generic, [&](std::string_view g) { return equal_ignoring_case(g, word); });
}

// The offsets let drop_font_families copy an entry with its original quotes and spacing, while
// `name` is the normalised form used for comparison.
struct Item {
    std::size_t begin = 0, end = 0;  // in the sheet, without surrounding white space
    std::string name;                // empty for a generic family
};

// parse_value never returns one without items, because an empty entry rejects the whole list;
// drop_font_families relies on this for front() and back().
struct Declaration {
    std::vector<Item> items;
};

// One entry of a list, `text` trimmed; nullopt if it is not a plain name.
std::optional<std::string> parse_item(std::string_view text, bool& generic)
{
    generic = false;
    if (text.empty())
        return std::nullopt;
    char quote = text.front();
    if (quote == '"' || quote == '\'') {
        if (text.size() < 2 || text.back() != quote)
            return std::nullopt;
        auto inner = text.substr(1, text.size() - 2);
        if (inner.empty() || inner.find_first_of("\\\"'\n\r\f") != std::string_view::npos)
            return std::nullopt;
        // Returned before the generic test: "serif" in quotes names a font family, not the generic
        // one.
        return std::string(inner);
    }
    std::string name;
    std::size_t words = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_name_char(text[i]))
            ++i;
        // Either no word starts here, or the word runs into a character that names cannot hold, as
        // in "Foo+Bar".
        if (i == start || (i < text.size() && !is_space(text[i])))
            return std::nullopt;
        auto word = text.substr(start, i - start);
        // A word may not begin like a number: "12px" or "-3" is no name.
        if ((word[0] >= '0' && word[0] <= '9')
            || (word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9'))
            return std::nullopt;
        // Any run of white space between words becomes one space, so a name broken over two lines
        // still compares equal.
        if (!name.empty())
            name += ' ';
        name.append(word);
        ++words;
    }
    // Only a lone word can be generic; "serif" is, "My serif" is a name. The empty string marks
    // it, whereas nullopt would reject the whole list.
    if (words == 1 && is_generic(name)) {
        generic = true;
        return std::string();
    }
    return name;
}

// The list of one declaration's value [begin, end); nullopt when it is not a plain list of names.
std::optional<Declaration> parse_value(std::string_view css, std::size_t begin, std::size_t end)
{
    auto value = css.substr(begin, end - begin);
    // "!important" (or anything after a '!') stays as it is; the list is what comes before it.
    if (auto bang = value.find('!'); bang != std::string_view::npos)
        value = value.substr(0, bang);
    Declaration declaration;
    std::size_t start = 0;
    char quote = 0;
    // Runs one step past the end, so that the last entry is closed like one before a comma. In
    // `Arial, "A, B"` the comma inside the quotes does not split, which leaves two entries.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && quote) {
            if (value[i] == quote)
                quote = 0;
            continue;
        }
        if (i < value.size() && (value[i] == '"' || value[i] == '\'')) {
            quote = value[i];
            continue;
        }
        if (i < value.size() && value[i] != ',')
            continue;
        std::size_t a = start, b = i;
        while (a < b && is_space(value[a]))
            ++a;
        while (b > a && is_space(value[b - 1]))
            --b;
        bool generic = false;
        auto name = parse_item(value.substr(a, b - a), generic);
        if (!name)
            return std::nullopt;
        declaration.items.push_back(Item { begin + a, begin + b, std::move(*name) });
        start = i + 1;
    }
    if (quote)
        return std::nullopt;
    return declaration;
}

// Every font-family declaration of the sheet that is a plain list of names, in order. Comments and
// strings are stepped over, so that neither a comment nor a quoted text is ever read as one.
std::vector<Declaration> declarations(std::string_view css)
{
    static constexpr std::string_view property = "font-family";
    std::vector<Declaration> found;
    // Starting with '{' lets a declaration at the very beginning of the text count, as if a block
    // had just opened.
    char last = '{';  // the last character outside comments and white space
    for (std::size_t i = 0; i < css.size();) {
        char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            auto close = css.find("*/", i + 2);
            i = close == std::string_view::npos ? css.size() : close + 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            // A newline ends an unclosed string as well, so one stray quote does not swallow the
            // rest of the sheet. A backslash skips the character after it, so an escaped quote
            // does not end the string.
            while (j < css.size() && css[j] != c && css[j] != '\n') {
                if (css[j] == '\\')
                    ++j;
                ++j;
            }
            i = j + 1;
            last = c;
            continue;
        }
        if (is_space(c)) {
            ++i;
            continue;
        }
        // A property name can only follow '{' or ';'. This rules out "--my-font-family", where
        // `last` is '-', and the test of the next character rules out "font-family-x". The size
        // test makes that next character safe to read.
        if ((last == '{' || last == ';') && css.size() - i > property.size()
            && equal_ignoring_case(css.substr(i, property.size()), property)
            && !is_name_char(css[i + property.size()])) {
            std::size_t j = i + property.size();
            while (j < css.size() && is_space(css[j]))
                ++j;
            if (j < css.size() && css[j] == ':') {
                std::size_t begin = j + 1, end = begin;
                char quote = 0;
                // A slash, backslash, parenthesis or brace outside quotes means a comment, an
                // escape, a function or a block. The scan still goes on to the end of the value,
                // so that `i` can move past it.
                bool plain = true;
                for (; end < css.size(); ++end) {
                    char v = css[end];
                    if (quote) {
                        if (v == quote)
                            quote = 0;
                        continue;
                    }
                    if (v == '"' || v == '\'')
                        quote = v;
                    else if (v == ';' || v == '}')
                        break;
                    else if (v == '/' || v == '\\' || v == '(' || v == '{')
                        plain = false;
                }
                if (plain && !quote)
                    if (auto declaration = parse_value(css, begin, end))
                        found.push_back(std::move(*declaration));
                // Stays on the ';' or '}' itself, so that the next round stores it in `last` and a
                // declaration right after a ';' is recognised.
                i = end;
                last = ':';
                continue;
            }
        }
        last = c;
        ++i;
    }
    return found;
}

}  // namespace

bool FamilyNameLess::operator()(std::string_view a, std::string_view b) const
{
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) < lower(y); });
}

std::vector<std::string> font_stack_families(std::string_view css)
{
    std::vector<std::string> names;
    // The set sorts, so it only filters duplicates while the vector keeps the order; "Arial,
    // arial" yields just "Arial".
    FamilyNames seen;
    for (const auto& declaration : declarations(css))
        for (const auto& item : declaration.items)
            if (!item.name.empty() && seen.insert(item.name).second)
                names.push_back(item.name);
    return names;
}

bool declares_own_fonts(std::string_view text)
{
    static constexpr std::string_view rule = "@font-face";
    // Comments and strings are searched too, so a mere mention also answers true; that only means
    // that no name is left out.
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1))
        if (equal_ignoring_case(text.substr(at, rule.size()), rule))
            return true;
    return text.find("FontFace") != std::string_view::npos;
}

std::string drop_font_families(std::string_view css, const FamilyNames& absent)
{
    std::string out;
    // How far the sheet has been dealt with. With Foo absent, `a{font-family: Foo, Arial, serif}`
    // is copied up to Foo, then "Arial, serif" is written, `copied` moves behind "serif", and the
    // closing brace comes with the final append.
    std::size_t copied = 0;
    for (const auto& declaration : declarations(css)) {
        std::vector<const Item*> kept;
        for (const auto& item : declaration.items)
            if (item.name.empty() || !absent.contains(item.name))
                kept.push_back(&item);
        // `copied` does not move here, so an unchanged list goes out verbatim with the next copied
        // stretch.
        if (kept.empty() || kept.size() == declaration.items.size())
            continue;
        const auto& items = declaration.items;
        out.append(css.substr(copied, items.front().begin - copied));
        for (std::size_t k = 0; k < kept.size(); ++k) {
            if (k > 0)
                out.append(", ");
            out.append(css.substr(kept[k]->begin, kept[k]->end - kept[k]->begin));
        }
        copied = items.back().end;
    }
    out.append(css.substr(copied));
    return out;
}

}  // namespace vorblin::shell
