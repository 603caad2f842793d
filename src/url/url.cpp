#include "url/url.hpp"

namespace vorblin::url {

// Placeholder so that callers can link; the parser replaces it.
std::optional<Url> parse(std::string_view, const Url*)
{
    return std::nullopt;
}

bool Url::is_special() const { return false; }
std::string Url::href() const { return {}; }
std::string Url::protocol() const { return {}; }
std::string Url::username() const { return {}; }
std::string Url::password() const { return {}; }
std::string Url::host() const { return {}; }
std::string Url::hostname() const { return {}; }
std::string Url::port() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
std::string Url::origin() const { return {}; }

}  // namespace vorblin::url
