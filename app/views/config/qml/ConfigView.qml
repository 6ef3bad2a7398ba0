// The basic configuration: General, Network and DNS, each opening its page;
// Network and DNS carry a reset action in their title bar.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    property string title: appLocalizations.basicConfig
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Component { id: generalPage; GeneralView {} }
    Component { id: networkPage; NetworkView {} }
    Component { id: dnsPage; DnsView {} }
    // The reset of a page, in its title bar; the controller asks first.
    component ResetAction: ToolButton {
        text: "\u21BA"
        ToolTip.visible: hovered
        ToolTip.text: appLocalizations.reset
    }
    Component { id: networkReset; ResetAction { objectName: "networkReset"; onClicked: appNetworkConfig.reset() } }
    Component { id: dnsReset; ResetAction { objectName: "dnsReset"; onClicked: appDnsConfig.reset() } }
    function openRow(title, page, actions) {
        return { type: "open", page: page, title: title, wrap: true, actions: actions || [] }
    }

    Column {
        id: column
        width: view.width
        ListItem {
            objectName: "config_general"
            width: column.width
            title: appLocalizations.general
            subtitle: appLocalizations.generalDesc
            leading: Component { Text { text: "\u2699"; font.pixelSize: 20; color: Kit.colors.onSurfaceVariant } }
            delegate: view.openRow(appLocalizations.general, generalPage)
        }
        ListItem {
            objectName: "config_network"
            width: column.width
            title: appLocalizations.network
            subtitle: appLocalizations.networkDesc
            leading: Component { Text { text: "\uD83C\uDF10"; font.pixelSize: 20; color: Kit.colors.onSurfaceVariant } }
            delegate: view.openRow(appLocalizations.network, networkPage, [networkReset])
        }
        ListItem {
            objectName: "config_dns"
            width: column.width
            title: "DNS"
            subtitle: appLocalizations.dnsDesc
            leading: Component { Text { text: "\u2637"; font.pixelSize: 20; color: Kit.colors.onSurfaceVariant } }
            delegate: view.openRow("DNS", dnsPage, [dnsReset])
        }
    }
}
