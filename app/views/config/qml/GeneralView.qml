// The General page: thirteen rows, each one field of the engine overlay or
// of the app settings, with zero-height dividers between them.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "generalList"
    property var general: appGeneralConfig
    readonly property var sw: general.switches
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Component { id: portDialog; PortDialog {} }
    Component {
        id: hostsPage
        MapInputPage {
            title: "Hosts"
            entries: view.general.hosts
            onChanged: entries => view.general.setHosts(entries)
        }
    }
    Component {
        id: secretDialog
        CommonDialog {
            id: d
            title: appLocalizations.controllerSecret
            Text {
                objectName: "secretText"
                x: 24
                width: parent.width - 48
                wrapMode: Text.WrapAnywhere
                text: view.general.secret()
                color: d.colors.onSurface
                font.family: "monospace"
                font.pixelSize: 14
            }
            footer: Item {
                implicitHeight: 64
                Button {
                    objectName: "secretCopy"
                    anchors.right: parent.right
                    anchors.rightMargin: 24
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: appLocalizations.lookup("copy")
                    onClicked: { view.general.copySecret(); d.closeWith(true) }
                }
            }
        }
    }
    component Switch: ListItem {
        property string field
        objectName: "general_" + field
        width: column.width
        delegate: ({ type: "switch", value: view.sw[field] === true, onChanged: v => view.general.setSwitch(field, v) })
    }

    Column {
        id: column
        width: view.width
        ListItem {
            objectName: "general_ua"
            width: column.width
            title: "UA"
            subtitle: view.general.ua !== "" ? view.general.ua : appLocalizations.defaultText
            delegate: ({ type: "options", title: "UA", options: view.general.uaOptions, value: view.general.ua,
                         textOf: o => o === "" ? appLocalizations.defaultText : o,
                         onChanged: o => view.general.setUa(o) })
        }
        ListItem {
            objectName: "general_keepAlive"
            width: column.width
            title: appLocalizations.keepAliveIntervalDesc
            subtitle: view.general.keepAliveInterval + " " + appLocalizations.seconds
            delegate: ({ type: "input", title: appLocalizations.keepAliveIntervalDesc,
                         value: view.general.keepAliveInterval, suffix: appLocalizations.seconds, resetValue: "30",
                         validator: t => view.general.keepAliveError(t),
                         onChanged: r => view.general.setKeepAliveInterval(r) })
        }
        ListItem {
            objectName: "general_testUrl"
            width: column.width
            title: appLocalizations.testUrl
            subtitle: view.general.testUrl
            delegate: ({ type: "input", title: appLocalizations.testUrl, value: view.general.testUrl,
                         resetValue: view.general.defaultTestUrl,
                         validator: t => view.general.testUrlError(t),
                         onChanged: r => view.general.setTestUrl(r) })
        }
        ListItem {
            objectName: "general_port"
            width: column.width
            title: appLocalizations.port
            subtitle: String(view.general.mixedPort)
            onTapped: Popups.showCommonDialog(view, portDialog, { st: view.general.portDialog() }, null)
        }
        ListItem {
            objectName: "general_hosts"
            width: column.width
            title: "Hosts"
            subtitle: appLocalizations.hostsDesc
            delegate: ({ type: "open", page: hostsPage, title: "Hosts", wrap: true, actions: [] })
        }
        Switch { field: "ipv6"; title: "IPv6"; subtitle: appLocalizations.ipv6Desc }
        Switch { field: "allowLan"; title: appLocalizations.allowLan; subtitle: appLocalizations.allowLanDesc }
        Switch { field: "unifiedDelay"; title: appLocalizations.unifiedDelay; subtitle: appLocalizations.unifiedDelayDesc }
        Switch { field: "appendSystemDns"; title: appLocalizations.appendSystemDns; subtitle: appLocalizations.appendSystemDnsTip }
        Switch { field: "findProcessMode"; title: appLocalizations.findProcessMode; subtitle: appLocalizations.findProcessModeDesc }
        Switch { field: "tcpConcurrent"; title: appLocalizations.tcpConcurrent; subtitle: appLocalizations.tcpConcurrentDesc }
        Switch { field: "geodataLoader"; title: appLocalizations.geodataLoader; subtitle: appLocalizations.geodataLoaderDesc }
        Switch {
            field: "externalController"
            title: appLocalizations.externalController
            subtitle: appLocalizations.externalControllerDesc
            // The secret the controller asks for, shown and copied on demand.
            leading: Component {
                ToolButton {
                    objectName: "secretButton"
                    text: "\uD83D\uDD11"
                    ToolTip.visible: hovered
                    ToolTip.text: appLocalizations.controllerSecret
                    onClicked: Popups.showCommonDialog(view, secretDialog, {}, null)
                }
            }
        }
    }
}
