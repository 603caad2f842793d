// shell::build on GTK: the instance guard first (a later launch hands over and ends here), then
// the toolkit, then the application.
#include "shell/expected.hpp"
#include "shell/gtk/early_rendering.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/portal.hpp"
#include "shell/gtk/rendering.hpp"
#include "shell/gtk/web_data.hpp"
#include "shell/handover.hpp"

namespace vorblin::shell::gtk {

std::expected<Built, std::string> build_with(const Config& config, Hooks hooks, BuildOptions options)
{
    auto guard = VORBLIN_TRY(take_instance(config.identity.identifier, options.instance_dir));
    if (!guard)
        return Built { nullptr };
    return build_primary(config, std::move(hooks), std::move(options), std::move(*guard));
}

std::expected<Built, std::string> build_primary(
    const Config& config, Hooks hooks, BuildOptions options, InstanceGuard guard)
{
    if (auto refusal = web_data_refusal(config.identity.identifier, options.web_data_dir))
        return std::unexpected(std::move(*refusal));
    // The environment is written here or nowhere: the toolkit starts threads. The user's own
    // variables are read first, then the display decides what GDK reads in gtk_init.
    prepare_rendering_environment();
    prepare_portal_environment();
    prepare_rendering();
    const bool displayed = gtk_init_check();
    end_display_probe();
    if (!displayed)
        return std::unexpected(std::string("keine grafische Anzeige verfügbar"));
    // Before the web context and the first window.
    (void)rendering_decision();
    return Built { std::make_unique<GtkShell>(
        config, std::move(hooks), std::move(options), std::move(guard)) };
}

}  // namespace vorblin::shell::gtk

namespace vorblin::shell {

std::expected<Built, std::string> build(const Config& config, Hooks hooks)
{
    return gtk::build_with(config, std::move(hooks), {});
}

std::expected<Built, std::string> build(const Config& config, Hooks hooks, InstanceGuard guard)
{
    return gtk::build_primary(config, std::move(hooks), {}, std::move(guard));
}

}  // namespace vorblin::shell
