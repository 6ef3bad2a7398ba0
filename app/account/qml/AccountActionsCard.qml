// The account-actions card: balance and commission, and the transfer and
// withdrawal buttons, on only while there is a commission.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: card
    property var controller
    readonly property var colors: Kit.colors
    signal transfer()
    signal withdraw()
    radius: 16
    color: colors.surfaceContainer
    border.width: 1
    border.color: colors.outlineVariant
    implicitHeight: body.implicitHeight + 32

    component Tile: Rectangle {
        id: tile
        property string label
        property string value
        property color accent
        width: (body.width - 12) / 2
        radius: 12
        color: Qt.alpha(accent, 0.08)
        implicitHeight: tileColumn.implicitHeight + 24
        Column {
            id: tileColumn
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 6
            Text {
                width: parent.width
                text: tile.label
                elide: Text.ElideRight
                color: card.colors.onSurfaceVariant
                font: Kit.textTheme.bodyMedium
            }
            Text {
                width: parent.width
                text: tile.value
                elide: Text.ElideRight
                color: tile.accent
                font: Kit.textTheme.titleLarge
            }
        }
    }

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 12
        Row {
            spacing: 8
            Text { text: "\u{1F45B}"; color: card.colors.primary; font.pixelSize: 18 }
            Text { text: appLocalizations.accountInfo; color: card.colors.onSurface; font: Kit.textTheme.titleMedium }
        }
        Row {
            spacing: 12
            Tile { objectName: "accountBalance"; label: appLocalizations.balance; value: card.controller.balanceText; accent: card.colors.primary }
            Tile { objectName: "accountCommission"; label: appLocalizations.commissionBalance; value: card.controller.commissionText; accent: card.colors.secondary }
        }
        Row {
            spacing: 12
            Button {
                id: transferButton
                objectName: "accountTransfer"
                width: (body.width - 12) / 2
                flat: true
                font.capitalization: Font.MixedCase
                enabled: card.controller.commissionEnabled
                text: "\u21C4  " + appLocalizations.transfer
                background: Rectangle {
                    radius: height / 2
                    color: "transparent"
                    border.width: 1
                    border.color: transferButton.enabled ? card.colors.primary : Qt.alpha(card.colors.outline, 0.3)
                }
                onClicked: card.transfer()
            }
            FilledButton {
                objectName: "accountWithdraw"
                width: (body.width - 12) / 2
                enabled: card.controller.commissionEnabled && !card.controller.openingWithdraw
                text: "\u{1F3E6}  " + appLocalizations.withdraw
                onClicked: card.withdraw()
            }
        }
    }
}
