/*
 * Decides whether a page's download or print request may open a dialog, words the German notice
 * for a refusal, and turns a suggested file name into one that can be proposed. The verdict enum
 * links the decisions to the texts. No state is kept here: the caller supplies the gesture's age,
 * the open-dialog flag and the `taken` test. free_file_name uses its name as given, so cleaning
 * with safe_file_name has to come first.
 */
#include "shell/downloads.hpp"

#include <cstddef>

namespace vorblin::shell {

namespace {

// Without a gesture, or with a negative age, nothing is fresh. The window's end is included: at
// 30'000 ms a download may still ask, at 30'001 ms it may not.
bool fresh(const std::optional<std::chrono::milliseconds>& since, std::chrono::milliseconds window)
{
    return since && *since >= std::chrono::milliseconds::zero() && *since <= window;
}

// The length of the UTF-8 sequence that `lead` starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // 0xc0 and 0xc1 could only start overlong forms, and 0x80 to 0xbf are continuation bytes, so
    // both ranges fall through to 0.
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

// Room for " (999)" in the 255 bytes a file name may have.
constexpr std::size_t max_name_bytes = 240;

}  // namespace

DialogVerdict download_decision(const DownloadRequest& request)
{
    // Tested first because OwnPage has no notice: such a download is turned away silently even
    // while a dialog is open.
    if (download_verdict(request.role, request.source) == DownloadVerdict::Refuse)
        return DialogVerdict::OwnPage;
    if (request.dialog_open)
        return DialogVerdict::DialogOpen;
    if (!fresh(request.since_gesture, download_gesture_window))
        return DialogVerdict::NoGesture;
    return DialogVerdict::Ask;
}

DialogVerdict print_decision(const PrintRequest& request)
{
    if (request.dialog_open)
        return DialogVerdict::DialogOpen;
    // The gesture's age matters only for a page's repeated print; the user's command and the first
    // print pass without one.
    if (request.by_user || !request.printed_before || fresh(request.since_gesture, print_gesture_window))
        return DialogVerdict::Ask;
    return DialogVerdict::Repeated;
}

std::string_view download_refusal_text(DialogVerdict verdict)
{
    switch (verdict) {
    case DialogVerdict::NoGesture:
        return "Download abgelehnt: Die Seite hat ihn ohne Ihr Zutun gestartet. Es wurde nichts gespeichert.";
    case DialogVerdict::DialogOpen:
        return "Download abgelehnt: Es ist bereits ein Speichern-Dialog offen. Es wurde nichts gespeichert.";
    case DialogVerdict::NoFreeName:
        return "Download abgelehnt: Kein freier Dateiname im Download-Ordner. Es wurde nichts gespeichert.";
    case DialogVerdict::Ask:
    case DialogVerdict::OwnPage:
    case DialogVerdict::Repeated:
        break;
    }
    return {};
}

std::string_view print_refusal_text(DialogVerdict verdict)
{
    switch (verdict) {
    case DialogVerdict::DialogOpen:
        return "Drucken abgelehnt: Es ist bereits ein Druck-Dialog offen.";
    case DialogVerdict::Repeated:
    // print_decision answers Repeated for a missing gesture; NoGesture shares its text.
    case DialogVerdict::NoGesture:
        return "Drucken abgelehnt: Die Seite wollte erneut ohne Ihr Zutun drucken. Zum Drucken Strg+P "
               "drücken.";
    case DialogVerdict::Ask:
    case DialogVerdict::OwnPage:
    case DialogVerdict::NoFreeName:
        break;
    }
    return {};
}

std::string download_failed_text(std::string_view file_name)
{
    std::string text = "Download fehlgeschlagen: „";
    text.append(file_name).append("“ konnte nicht vollständig gespeichert werden.");
    return text;
}

std::string safe_file_name(std::string_view suggested)
{
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    std::string name;
    for (std::size_t i = 0; i < suggested.size();) {
        const auto lead = static_cast<unsigned char>(suggested[i]);
        std::size_t length = sequence_length(lead);
        // The length test comes first, so the loop below never reads past the end of `suggested`.
        bool whole = length > 0 && i + length <= suggested.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(suggested[i + k]) & 0xc0) == 0x80;
        if (!whole) {
            name += '_';  // a broken sequence
            // Only the bad byte is skipped, so valid characters after it survive: 0xe2 followed by
            // "ab" becomes "_ab".
            ++i;
            continue;
        }
        // A character that would cross the limit ends the name instead of being split: after 239
        // bytes a two-byte character no longer fits.
        if (length == 1 && (lead < 0x20 || lead == 0x7f))
            name += '_';
        else if (name.size() + length <= max_name_bytes)
            name.append(suggested.substr(i, length));
        else
            break;
        i += length;
    }
    // A leading dot hides the file from the user, who then never finds the download.
    const auto visible = name.find_first_not_of('.');
    // A name of dots alone is erased completely, so ".." ends up as "Download" below.
    name.erase(0, visible == std::string::npos ? name.size() : visible);
    if (name.find_first_not_of(" _") == std::string::npos)
        return "Download";
    return name;
}

std::optional<std::string> free_file_name(
    const std::string& name, const std::function<bool(const std::string&)>& taken)
{
    if (!taken(name))
        return name;
    // The number goes before the extension, so that the file still opens with its program;
    // a name that is only an extension (".csv") has none.
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos)
        dot = name.size();
    // "report.pdf" gives the stem "report" and the extension ".pdf", so the first candidate is
    // "report (1).pdf". Only the last dot counts: "a.tar.gz" becomes "a.tar (1).gz".
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = stem;
        candidate.append(" (").append(std::to_string(n)).append(")").append(extension);
        if (!taken(candidate))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace vorblin::shell
