#pragma once

// The tools page and the settings screens it opens, bound to the settings'
// notifiers, the app controller and the global dialogs, and exposed to the
// views as context properties.

class QQmlEngine;

namespace app::controller {
class AppController;
}
namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}
namespace app::views::tools {
class ToolsController;
}
namespace app::views::theme {
class ThemeController;
}
namespace app::views::hotkey {
class HotKeyController;
}
namespace app::views::application_setting {
class ApplicationSettingController;
}

namespace app::views::config {
class GeneralController;
class NetworkController;
class DnsController;
}  // namespace app::views::config
namespace app::views::resources {
class ResourcesPages;
}
namespace app::views::logs {
class LogsPages;
}
namespace app::views::developer {
class DeveloperPages;
}
namespace app::views::about {
class AboutPages;
}

namespace app {

struct ToolsServices {
  views::tools::ToolsController* tools = nullptr;
  views::theme::ThemeController* theme = nullptr;
  views::hotkey::HotKeyController* hotKeys = nullptr;
  views::application_setting::ApplicationSettingController* application = nullptr;
  views::config::GeneralController* general = nullptr;
  views::config::NetworkController* network = nullptr;
  views::config::DnsController* dns = nullptr;
  views::resources::ResourcesPages* resources = nullptr;
  views::logs::LogsPages* logs = nullptr;
  views::developer::DeveloperPages* developer = nullptr;
  views::about::AboutPages* about = nullptr;
};

/// Made once, owned by `controller`.
ToolsServices& installTools(controller::AppController& controller, state::GlobalState& global,
                            providers::AppProviders& providers);
/// "appTools", "appThemeSettings", "appHotKeys", "appApplicationSettings", and "appGeneralConfig",
/// "appNetworkConfig" and "appDnsConfig", and "appResources", "appLogs", "appDeveloper" and "appAbout".
void exposeTools(QQmlEngine& engine, const ToolsServices& services);

}  // namespace app
