// Edits one text value: from the first edit on, each edit shows or clears
// the validator's message; Submit (and Enter) closes with the text once the
// validator accepts it; Reset (only when the value differs from the reset value when
// opened) closes with the reset value.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

CommonDialog {
    id: dialog
    property string value
    property string suffix: ""
    property var resetValue: undefined
    // function(text) -> error text or ""
    property var validator: null
    readonly property var st: Kit.inputDialogState(value, resetValue === undefined ? null : resetValue, dialog)
    focusField: field

    function check() { return validator ? (validator(field.text) || "") : "" }
    function submit() { st.submit(check()) }

    Connections {
        target: dialog.st
        function onClosed(result) { dialog.closeWith(result) }
    }
    Column {
        width: parent.width
        spacing: 4
        OutlinedArea {
            width: parent.width
            maxLines: 5
            colors: dialog.colors
            TextArea {
                id: field
                objectName: "inputField"
                background: null
                wrapMode: TextArea.Wrap
                rightPadding: suffixText.width > 0 ? suffixText.width + 24 : 12
                text: dialog.st.text
                // The opening value arrives equal to the state's; anything else is an edit.
                onTextChanged: {
                    if (text === dialog.st.text) return
                    dialog.st.text = text
                    dialog.st.check(dialog.check())
                }
                Keys.onReturnPressed: dialog.submit()
                Keys.onEnterPressed: dialog.submit()
                Text {
                    id: suffixText
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: dialog.suffix
                    color: dialog.colors.onSurfaceVariant
                }
            }
        }
        Text {
            objectName: "inputError"
            visible: dialog.st.errorText !== ""
            text: dialog.st.errorText
            color: dialog.colors.error
            font: Kit.textTheme.bodySmall
        }
    }
    actions: [
        Button {
            objectName: "inputReset"
            visible: dialog.st.showReset
            flat: true
            text: appLocalizations.reset
            onClicked: dialog.st.reset()
        },
        Item { visible: dialog.st.showReset; width: 4; height: 1 },
        Button {
            objectName: "inputSubmit"
            flat: true
            text: appLocalizations.submit
            onClicked: dialog.submit()
        }
    ]
}
