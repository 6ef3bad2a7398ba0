// The Network page's setting items by name (SystemProxyItem, TUNItem, …), in
// the order given. The Network page lists its two sections with them, and
// the dashboard's switch sheets show the same rows.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Column {
    id: rows
    property var network: appNetworkConfig
    property var items: []
    readonly property var sw: network ? network.switches : ({})

    Component {
        id: bypassPage
        ListInputPage {
            title: appLocalizations.bypassDomain
            items: rows.network.bypassDomain
            onChanged: items => rows.network.setBypassDomain(items)
        }
    }
    Component {
        id: bypassReset
        ToolButton {
            objectName: "bypassReset"
            text: "\u21BA"
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.reset
            onClicked: rows.network.resetBypassDomain()
        }
    }
    component SwitchRow: ListItem {
        property string field
        objectName: "network_" + field
        width: rows.width
        delegate: ({ type: "switch", value: rows.sw[field] === true, onChanged: v => rows.network.setSwitch(field, v) })
    }
    Component {
        id: systemProxyItem
        SwitchRow { field: "systemProxy"; title: appLocalizations.systemProxy; subtitle: appLocalizations.systemProxyDesc }
    }
    Component {
        id: bypassDomainItem
        ListItem {
            objectName: "network_bypassDomain"
            width: rows.width
            title: appLocalizations.bypassDomain
            subtitle: appLocalizations.bypassDomainDesc
            delegate: ({ type: "open", page: bypassPage, title: appLocalizations.bypassDomain, wrap: true,
                         actions: [bypassReset] })
        }
    }
    Component {
        id: tunItem
        SwitchRow { field: "tun"; title: appLocalizations.tun; subtitle: appLocalizations.tunDesc }
    }
    Component {
        id: autoSetSystemDnsItem
        SwitchRow { field: "autoSetSystemDns"; title: appLocalizations.autoSetSystemDns }
    }
    Component {
        id: tunStackItem
        ListItem {
            objectName: "network_stack"
            width: rows.width
            title: appLocalizations.stackMode
            subtitle: rows.network.stack
            delegate: ({ type: "options", title: appLocalizations.stackMode, options: rows.network.stackOptions,
                         value: rows.network.stack, onChanged: o => rows.network.setStack(o) })
        }
    }
    Component {
        id: vpnItem
        SwitchRow { field: "vpn"; title: "VPN"; subtitle: appLocalizations.texts.lookup("vpnEnableDesc") }
    }
    Component {
        id: vpnSystemProxyItem
        SwitchRow { field: "vpnSystemProxy"; title: appLocalizations.systemProxy; subtitle: appLocalizations.systemProxyDesc }
    }
    readonly property var components: ({
        SystemProxyItem: systemProxyItem, BypassDomainItem: bypassDomainItem, TUNItem: tunItem,
        AutoSetSystemDnsItem: autoSetSystemDnsItem, TunStackItem: tunStackItem, VPNItem: vpnItem,
        VpnSystemProxyItem: vpnSystemProxyItem
    })

    Repeater {
        model: rows.items
        delegate: Loader {
            required property string modelData
            objectName: "item_" + modelData
            width: rows.width
            sourceComponent: rows.components[modelData] || null
        }
    }
}
