// Edits a value, or a key and a value: from a field's first edit on, its
// message follows each edit; Confirm closes with the value text, or
// [key, value], once neither field reports an error.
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
    // Set by the first edit of each field (the opening texts are no edit).
    property bool keyEdited: false
    property bool valueEdited: false
    property bool started: false
    Component.onCompleted: started = true
    // The key field first when there is one; Tab goes from one to the other.
    focusField: st.hasKey ? keyInput : valueInput
    function confirm() {
        tried = true
        st.submit(keyInput.text, own(keyField, keyInput.text), valueInput.text, own(valueField, valueInput.text))
    }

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
            OutlinedArea {
                width: parent.width
                maxLines: 2
                colors: dialog.colors
                TextArea {
                    id: keyInput
                    objectName: "keyInput"
                    background: null
                    wrapMode: TextArea.Wrap
                    rightPadding: 12
                    placeholderText: dialog.keyField ? dialog.keyField.label : ""
                    text: dialog.keyField ? dialog.keyField.value : ""
                    onTextChanged: if (dialog.started) dialog.keyEdited = true
                    KeyNavigation.tab: valueInput
                    KeyNavigation.backtab: valueInput
                    Keys.onReturnPressed: dialog.confirm()
                    Keys.onEnterPressed: dialog.confirm()
                }
            }
            Text {
                objectName: "keyError"
                readonly property string error: dialog.tried || dialog.keyEdited ? dialog.keyError() : ""
                visible: error !== ""
                text: error
                color: dialog.colors.error
            }
        }
        Column {
            width: parent.width
            OutlinedArea {
                width: parent.width
                maxLines: 3
                colors: dialog.colors
                TextArea {
                    id: valueInput
                    objectName: "valueInput"
                    background: null
                    wrapMode: TextArea.Wrap
                    rightPadding: 12
                    placeholderText: dialog.valueField.label
                    text: dialog.valueField.value
                    onTextChanged: if (dialog.started) dialog.valueEdited = true
                    KeyNavigation.tab: dialog.st.hasKey ? keyInput : null
                    KeyNavigation.backtab: dialog.st.hasKey ? keyInput : null
                    Keys.onReturnPressed: dialog.confirm()
                    Keys.onEnterPressed: dialog.confirm()
                }
            }
            Text {
                objectName: "valueError"
                readonly property string error: dialog.tried || dialog.valueEdited ? dialog.valueError() : ""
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
            onClicked: dialog.confirm()
        }
    ]
}
