#include "shell/handover.hpp"

namespace vorblin::shell {

std::expected<std::optional<InstanceGuard>, std::string> take_instance(
    std::string_view identifier, std::optional<std::filesystem::path> dir)
{
    auto guard = InstanceGuard::acquire(identifier, std::move(dir));
    if (!guard)
        return std::unexpected(guard.error());
    if (!guard->primary()) {
        auto handed = guard->hand_over(current_launch());
        if (!handed)
            return std::unexpected(handed.error());
        if (*handed == HandOver::Delivered)
            return std::nullopt;
        // TookOver: the running instance has ended meanwhile and this one takes its place.
    }
    return std::optional<InstanceGuard>(std::move(*guard));
}

}  // namespace vorblin::shell
