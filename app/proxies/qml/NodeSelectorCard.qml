// The dashboard's node selector: the node chosen in the main group with its
// delay chip; a tap opens the proxies sheet, or, while the subscription is
// not usable, the alert that leads to the plans.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies.Kit

CommonCard {
    id: card
    property ProxiesViewModel model
    property bool compact: false
    readonly property var s: model ? model.selector : ({})
    readonly property bool usable: s.usable === true
    signal openSheet()
    signal showAlert(string text)

    implicitHeight: compact ? 56 : 68
    onClicked: usable ? openSheet() : showAlert(s.alert)

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: "transparent"
        border.width: card.usable ? 1 : 0
        border.color: card.colors.primary
    }
    Row {
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: card.width - 24
        spacing: 12
        Rectangle {
            width: card.compact ? 32 : 40; height: width; radius: width / 2
            color: card.usable ? Qt.alpha(card.colors.primary, 0.15) : card.colors.surfaceContainerHighest
            Text {
                anchors.centerIn: parent
                text: "\u2295"
                font.pixelSize: card.compact ? 16 : 20
            }
        }
        Column {
            width: parent.width - (card.compact ? 32 : 40) - 12 - arrow.width - 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                text: appLocalizations.nodeSelection
                font: card.compact ? Kit.textTheme.titleSmall : Kit.textTheme.titleMedium
                color: card.colors.onSurface
            }
            Row {
                width: parent.width
                spacing: 6
                EmojiText {
                    objectName: "selectorSubtitle"
                    width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 6 : 0))
                    plainText: card.s.subtitle || ""
                    font: card.compact ? Kit.textTheme.bodySmall : Kit.textTheme.bodyMedium
                    color: card.colors.onSurfaceVariant
                    maximumLineCount: 1
                }
                DelayIndicator {
                    id: chip
                    objectName: "selectorChip"
                    visible: card.s.showsDelay === true && state_.visible
                    delay: card.s.delay
                    compact: card.compact
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        Text {
            id: arrow
            anchors.verticalCenter: parent.verticalCenter
            text: "\u203A"
            font.pixelSize: 28
            color: card.usable ? card.colors.primary : card.colors.outline
        }
    }
}
