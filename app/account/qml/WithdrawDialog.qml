// The withdrawal of commission: a method of the panel's list and the
// collection account, its error shown under the field.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.ProfileKit

CommonDialog {
    id: dialog
    // The method has its default; the account is what is typed.
    focusField: account
    objectName: "withdrawDialog"
    property alias page: d.page
    property alias methods: d.methods
    property alias controller: d
    title: appLocalizations.withdraw
    WithdrawDialogController { id: d }
    Connections {
        target: d
        function onDone() { dialog.closeWith(true) }
    }
    Column {
        width: dialog.box.width
        spacing: 12
        Text {
            text: d.commissionLine
            color: dialog.colors.onSurfaceVariant
            font: Kit.textTheme.bodyMedium
        }
        Text { text: appLocalizations.collectionMethod; color: dialog.colors.onSurfaceVariant; font: Kit.textTheme.bodySmall }
        ComboBox {
            objectName: "withdrawMethod"
            width: parent.width
            model: d.methods
            currentIndex: d.methods.indexOf(d.method)
            onActivated: index => d.method = d.methods[index]
        }
        Text { objectName: "withdrawAccountLabel"; text: appLocalizations.collectionAccount; color: dialog.colors.onSurfaceVariant; font: Kit.textTheme.bodySmall }
        TextField {
            id: account
            objectName: "withdrawAccount"
            width: parent.width
            text: d.account
            onTextEdited: d.account = text
        }
        Text {
            objectName: "withdrawError"
            width: parent.width
            visible: d.errorText.length > 0
            wrapMode: Text.Wrap
            text: d.errorText
            color: dialog.colors.error
            font: Kit.textTheme.bodySmall
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: d.submitting
            running: visible
        }
    }
    actions: [
        Button {
            flat: true
            font.capitalization: Font.MixedCase
            enabled: !d.submitting
            text: appLocalizations.cancel
            onClicked: dialog.closeWith(undefined)
        },
        FilledButton {
            objectName: "confirmWithdraw"
            enabled: !d.submitting
            text: appLocalizations.confirmWithdraw
            onClicked: d.confirm()
        }
    ]
}
