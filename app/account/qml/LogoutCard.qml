// The account-management card: the sign-out button in the error colour.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: card
    readonly property var colors: Kit.colors
    signal logout()
    radius: 16
    color: colors.surfaceContainer
    border.width: 1
    border.color: colors.outlineVariant
    implicitHeight: body.implicitHeight + 32
    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 12
        Row {
            spacing: 8
            Text { text: "\u21AA"; color: card.colors.error; font.pixelSize: 18 }
            Text { text: appLocalizations.accountManagement; color: card.colors.onSurface; font: Kit.textTheme.titleMedium }
        }
        FilledButton {
            objectName: "accountLogout"
            width: parent.width
            fill: card.colors.error
            ink: card.colors.onError
            text: "\u21AA  " + appLocalizations.logout
            onClicked: card.logout()
        }
    }
}
