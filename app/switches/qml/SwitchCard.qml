// A switch card (TUN, system proxy or VPN): "Options" and a switch showing
// the stored value. Flipping stores the new value; a tap elsewhere on the
// card opens the card's settings sheet (the app's adaptive sheet) with its
// items: the Network page's rows, the card's own setting first.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Switches.Kit
import Quarn.Views.Config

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

    // The sheet holds the Network page's own rows for the card's items.
    Component {
        id: sheetContent
        AdaptiveSheetScaffold {
            objectName: "switchSheet"
            title: card.title
            implicitHeight: (isBottom ? 16 + 4 : 0) + 56 + rows.implicitHeight + 16
            NetworkItems {
                id: rows
                objectName: "sheetRows"
                width: parent.width
                items: SwitchCards.sheetItems(card.kind)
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
