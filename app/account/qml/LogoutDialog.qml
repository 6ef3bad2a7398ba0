// The sign-out confirmation: it stays open while the sign-out runs.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    objectName: "logoutDialog"
    property var controller
    title: appLocalizations.logout
    Text {
        width: dialog.box.width
        wrapMode: Text.Wrap
        text: appLocalizations.logoutConfirm
        color: dialog.colors.onSurfaceVariant
        font: Kit.textTheme.bodyMedium
    }
    actions: [
        Button {
            flat: true
            font.capitalization: Font.MixedCase
            enabled: !dialog.controller.signingOut
            text: appLocalizations.cancel
            onClicked: dialog.closeWith(undefined)
        },
        FilledButton {
            objectName: "confirmLogout"
            enabled: !dialog.controller.signingOut
            busy: dialog.controller.signingOut
            fill: dialog.colors.error
            ink: dialog.colors.onError
            text: appLocalizations.confirmLogout
            onClicked: dialog.controller.signOut()
        }
    ]
    Connections {
        target: dialog.controller
        function onSignedOut() { dialog.closeWith(true) }
    }
}
