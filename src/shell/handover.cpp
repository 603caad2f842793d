#include "shell/handover.hpp"

#include "shell/expected.hpp"

namespace vorblin::shell {

std::expected<std::optional<InstanceGuard>, std::string> take_instance(
    std::string_view identifier, std::optional<std::filesystem::path> dir)
{
    auto guard = VORBLIN_TRY(InstanceGuard::acquire(identifier, std::move(dir)));
    if (!guard.primary()) {
        const HandOver handed = VORBLIN_TRY(guard.hand_over(current_launch()));
        if (handed == HandOver::Delivered)
            return std::nullopt;
        // TookOver: the running instance has ended meanwhile and this one takes its place.
    }
    return std::optional<InstanceGuard>(std::move(guard));
}

}  // namespace vorblin::shell
