// The create-ticket form: title, priority (Low first) and content, checked
// when Create is pressed; the answer goes to the form's list.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Profile

CommonDialog {
    id: dialog
    objectName: "ticketFormDialog"
    property var form
    title: appLocalizations.createTicket
    onClosed: if (form && form.open) form.cancel()
    focusField: titleField

    Column {
        width: dialog.box.width
        spacing: 6
        TextField {
            id: titleField
            objectName: "ticketTitleField"
            width: parent.width
            placeholderText: appLocalizations.ticketTitle
            text: dialog.form ? dialog.form.title : ""
            onTextEdited: dialog.form.title = text
        }
        Text {
            objectName: "ticketTitleError"
            visible: text !== ""
            text: dialog.form ? dialog.form.titleError : ""
            color: dialog.colors.error
            font: Kit.textTheme.bodySmall
        }
        Text { text: appLocalizations.priority; color: dialog.colors.onSurfaceVariant; font: Kit.textTheme.bodySmall; topPadding: 8 }
        ComboBox {
            objectName: "ticketLevel"
            width: parent.width
            model: [appLocalizations.low, appLocalizations.medium, appLocalizations.high]
            currentIndex: dialog.form ? dialog.form.level : 0
            onActivated: index => dialog.form.level = index
        }
        TextArea {
            objectName: "ticketContentField"
            width: parent.width
            height: Math.max(implicitHeight, font.pixelSize * 3 * 1.5 + 24)
            wrapMode: TextEdit.Wrap
            placeholderText: appLocalizations.ticketContent
            text: dialog.form ? dialog.form.content : ""
            onTextChanged: if (dialog.form && text !== dialog.form.content) dialog.form.content = text
        }
        Text {
            objectName: "ticketContentError"
            visible: text !== ""
            text: dialog.form ? dialog.form.contentError : ""
            color: dialog.colors.error
            font: Kit.textTheme.bodySmall
        }
    }
    actions: [
        Button {
            objectName: "ticketFormCancel"
            flat: true
            font.capitalization: Font.MixedCase
            text: appLocalizations.cancel
            onClicked: { dialog.form.cancel(); dialog.closeWith(false) }
        },
        FilledButton {
            objectName: "ticketFormCreate"
            text: appLocalizations.create
            onClicked: if (dialog.form.submit()) dialog.closeWith(true)
        }
    ]
}
