// Edits a value, or a key and a value: Confirm closes with the value text,
// or [key, value], once neither field reports an error.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

CommonDialog {
    id: dialog
    // { label, value, validator } or null
    property var keyField: null
    property var valueField: ({ label: "", value: "" })
    readonly property var st: Kit.addDialogState(keyField !== null, dialog)

    function own(field, text) { return field && field.validator ? (field.validator(text) || "") : "" }
    function keyError() { return st.hasKey ? st.keyError(keyInput.text, own(keyField, keyInput.text)) : "" }
    function valueError() { return st.valueError(valueInput.text, own(valueField, valueInput.text)) }
    property bool tried: false

    Connections {
        target: dialog.st
        function onClosed(result) { dialog.closeWith(result) }
    }
    Column {
        width: parent.width
        spacing: 16
        Column {
            visible: dialog.st.hasKey
            width: parent.width
            TextField {
                id: keyInput
                width: parent.width
                placeholderText: dialog.keyField ? dialog.keyField.label : ""
                text: dialog.keyField ? dialog.keyField.value : ""
            }
            Text {
                readonly property string error: dialog.tried || keyInput.text !== (dialog.keyField ? dialog.keyField.value : "") ? dialog.keyError() : ""
                visible: error !== ""
                text: error
                color: dialog.colors.error
            }
        }
        Column {
            width: parent.width
            TextArea {
                id: valueInput
                width: parent.width
                placeholderText: dialog.valueField.label
                text: dialog.valueField.value
            }
            Text {
                readonly property string error: dialog.tried || valueInput.text !== dialog.valueField.value ? dialog.valueError() : ""
                visible: error !== ""
                text: error
                color: dialog.colors.error
            }
        }
    }
    actions: [
        Button {
            flat: true
            text: appLocalizations.confirm
            onClicked: {
                dialog.tried = true
                dialog.st.submit(keyInput.text, dialog.own(dialog.keyField, keyInput.text),
                                 valueInput.text, dialog.own(dialog.valueField, valueInput.text))
            }
        }
    ]
}
