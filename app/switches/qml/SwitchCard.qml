// A switch card (TUN, system proxy or VPN): "Options" and a switch showing
// the stored value. Flipping stores the new value; a tap elsewhere on the
// card opens the card's settings sheet (the app's adaptive sheet) with its
// items, the card's own switch first.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Switches.Kit

CommonCard {
    id: card
    // "tun", "systemProxy" or "vpn"
    property string kind: "tun"
    readonly property bool value: kind === "tun" ? SwitchCards.tunEnable
                                : kind === "systemProxy" ? SwitchCards.systemProxy : SwitchCards.vpnEnable
    readonly property string title: kind === "tun" ? appLocalizations.tun
                                  : kind === "systemProxy" ? appLocalizations.systemProxy : "VPN"
    signal openSheet(string title, var items)

    radius: 14
    info: ({ label: title, icon: kind === "systemProxy" ? "\u21C6" : "\u2581\u2583\u2585" })
    implicitHeight: headerHeight + 48
    onClicked: {
        openSheet(title, SwitchCards.sheetItems(kind))
        Popups.showSheet(card, sheetContent, {}, null)
    }

    // The localisation key of each setting item's label.
    readonly property var itemLabels: ({ TUNItem: "tun", AutoSetSystemDnsItem: "autoSetSystemDns",
                                         TunStackItem: "stackMode", SystemProxyItem: "systemProxy",
                                         BypassDomainItem: "bypassDomain", VpnSystemProxyItem: "systemProxy" })
    Component {
        id: sheetContent
        AdaptiveSheetScaffold {
            objectName: "switchSheet"
            title: card.title
            implicitHeight: (isBottom ? 16 + 4 : 0) + 56 + rows.implicitHeight + 16
            Column {
                id: rows
                width: parent.width
                Repeater {
                    model: SwitchCards.sheetItems(card.kind)
                    delegate: Item {
                        required property string modelData
                        required property int index
                        objectName: "sheetItem_" + modelData
                        width: rows.width
                        height: 56
                        Text {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: itemSwitch.visible ? itemSwitch.left : parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            // The VPN item has no text of its own: the card's title.
                            text: card.itemLabels[modelData] ? appLocalizations.texts.lookup(card.itemLabels[modelData])
                                                             : card.title
                            elide: Text.ElideRight
                            font: Kit.textTheme.bodyLarge
                            color: card.colors.onSurface
                        }
                        // The first item is the card's own setting.
                        Switch {
                            id: itemSwitch
                            visible: index === 0
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            checked: card.value
                            onToggled: {
                                SwitchCards.flip(card.kind, checked)
                                checked = Qt.binding(() => card.value)
                            }
                        }
                    }
                }
            }
        }
    }

    Item {
        width: parent.width
        height: 48
        TooltipText {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: toggle.left
            anchors.verticalCenter: parent.verticalCenter
            text: appLocalizations.options
            font.pixelSize: Kit.textTheme.titleSmall.pixelSize - 2
            font.weight: Font.Light
            color: card.colors.onSurfaceVariant
        }
        Switch {
            id: toggle
            objectName: "switch"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            checked: card.value
            onToggled: {
                SwitchCards.flip(card.kind, checked)
                checked = Qt.binding(() => card.value)
            }
        }
    }
}
