// The transfer of commission into the balance: whole currency units typed,
// cents sent.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.ProfileKit

CommonDialog {
    id: dialog
    focusField: amount
    objectName: "transferDialog"
    property alias page: d.page
    property alias controller: d
    title: appLocalizations.transferToBalance
    TransferDialogController { id: d }
    Connections {
        target: d
        function onDone() { dialog.closeWith(true) }
    }
    Column {
        width: dialog.box.width
        spacing: 16
        Text {
            text: d.commissionLine
            color: dialog.colors.onSurfaceVariant
            font: Kit.textTheme.bodyMedium
        }
        // The field's label stays shown once the field holds an amount.
        Text {
            objectName: "transferAmountLabel"
            text: appLocalizations.amountToTransfer
            color: dialog.colors.onSurfaceVariant
            font: Kit.textTheme.bodySmall
        }
        TextField {
            id: amount
            objectName: "transferAmount"
            width: parent.width
            inputMethodHints: Qt.ImhDigitsOnly
            leftPadding: prefix.width + 16
            text: d.amount
            onTextEdited: d.amount = text
            Text {
                id: prefix
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "¥"
                color: dialog.colors.onSurfaceVariant
                font: amount.font
            }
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
            objectName: "confirmTransfer"
            enabled: !d.submitting
            text: appLocalizations.confirmTransfer
            onClicked: d.confirm()
        }
    ]
}
