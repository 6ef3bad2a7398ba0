// The Network page: "System" (system proxy, bypass list) and "Options"
// (TUN, automatic system DNS, stack mode).
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "networkList"
    property var network: appNetworkConfig
    readonly property var sw: network.switches
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Component {
        id: bypassPage
        ListInputPage {
            title: appLocalizations.bypassDomain
            items: view.network.bypassDomain
            onChanged: items => view.network.setBypassDomain(items)
        }
    }
    Component {
        id: bypassReset
        ToolButton {
            objectName: "bypassReset"
            text: "\u21BA"
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.reset
            onClicked: view.network.resetBypassDomain()
        }
    }
    component Switch: ListItem {
        property string field
        objectName: "network_" + field
        width: column.width
        delegate: ({ type: "switch", value: view.sw[field] === true, onChanged: v => view.network.setSwitch(field, v) })
    }

    Column {
        id: column
        width: view.width
        ListHeader { width: column.width; title: appLocalizations.system }
        Switch { field: "systemProxy"; title: appLocalizations.systemProxy; subtitle: appLocalizations.systemProxyDesc }
        ListItem {
            objectName: "network_bypassDomain"
            width: column.width
            title: appLocalizations.bypassDomain
            subtitle: appLocalizations.bypassDomainDesc
            delegate: ({ type: "open", page: bypassPage, title: appLocalizations.bypassDomain, wrap: true,
                         actions: [bypassReset] })
        }
        ListHeader { width: column.width; title: appLocalizations.options }
        Switch { field: "tun"; title: appLocalizations.tun; subtitle: appLocalizations.tunDesc }
        Switch { field: "autoSetSystemDns"; title: appLocalizations.autoSetSystemDns }
        ListItem {
            objectName: "network_stack"
            width: column.width
            title: appLocalizations.stackMode
            subtitle: view.network.stack
            delegate: ({ type: "options", title: appLocalizations.stackMode, options: view.network.stackOptions,
                         value: view.network.stack, onChanged: o => view.network.setStack(o) })
        }
    }
}
