// The gift-card box: nothing unless the configuration offers gift cards;
// else a collapsible panel with the code field and the Redeem button.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.ProfileKit

Item {
    id: box
    property alias page: d.page
    property alias controller: d
    readonly property var colors: Kit.colors
    visible: d.shown
    implicitHeight: visible ? frame.height : 0
    GiftCardBoxController { id: d }

    Rectangle {
        id: frame
        width: parent.width
        height: column.implicitHeight
        radius: 12
        color: box.colors.surfaceContainer
        border.width: 1
        border.color: Qt.alpha(box.colors.outlineVariant, 0.6)
        clip: true
        Column {
            id: column
            width: parent.width
            ItemDelegate {
                objectName: "giftCardHeader"
                width: parent.width
                height: 52
                padding: 0
                onClicked: d.expanded = !d.expanded
                contentItem: Item {
                    Text { id: gift; x: 14; anchors.verticalCenter: parent.verticalCenter; text: "\u{1F381}"; font.pixelSize: 20; color: box.colors.onSurfaceVariant }
                    Text {
                        anchors.left: gift.left
                        anchors.leftMargin: 34
                        anchors.verticalCenter: parent.verticalCenter
                        text: appLocalizations.redeemGiftCard
                        color: box.colors.onSurfaceVariant
                        font: Kit.textTheme.titleMedium
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        text: d.expanded ? "\u25B2" : "\u25BC"
                        color: box.colors.onSurfaceVariant
                        font.pixelSize: 12
                    }
                }
            }
            Column {
                visible: d.expanded
                x: 14
                width: parent.width - 28
                spacing: 10
                bottomPadding: 14
                TextField {
                    id: field
                    objectName: "giftCardCode"
                    width: parent.width
                    placeholderText: appLocalizations.pleaseInputGiftCardCode
                    rightPadding: clear.visible ? clear.width + 8 : 12
                    text: d.code
                    onTextEdited: d.code = text
                    onAccepted: d.redeem()
                    ToolButton {
                        id: clear
                        objectName: "giftCardClear"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        visible: d.code.length > 0
                        text: "\u2715"
                        onClicked: d.code = ""
                    }
                }
                FilledButton {
                    objectName: "giftCardRedeem"
                    width: parent.width
                    enabled: !d.redeeming
                    busy: d.redeeming
                    text: (d.redeeming ? "" : "\u{1F381}  ") + appLocalizations.redeem
                    onClicked: d.redeem()
                }
            }
        }
    }
}
