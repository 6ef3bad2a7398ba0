// The ports dialog: the mixed port, and the further four when expanded;
// each field shows its message as the user types.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    required property var st
    title: appLocalizations.port
    Connections {
        target: dialog.st
        function onClosed() { dialog.closeWith(true) }
    }
    Column {
        id: fields
        x: 24
        width: parent.width - 48
        spacing: 24
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
        Repeater {
            model: 5
            Column {
                required property int index
                objectName: "portField" + index
                visible: index === 0 || dialog.st.expanded
                width: fields.width
                spacing: 4
                Text {
                    text: dialog.st.labels[parent.index]
                    color: dialog.colors.onSurfaceVariant
                    font: Kit.textTheme.bodySmall
                }
                TextField {
                    id: field
                    objectName: "portInput" + parent.index
                    width: parent.width
                    placeholderText: dialog.st.labels[parent.index]
                    text: dialog.st.texts[parent.index]
                    onTextEdited: dialog.st.setText(parent.index, text)
                    Keys.onReturnPressed: dialog.st.handleUpdate()
                    Keys.onEnterPressed: dialog.st.handleUpdate()
                    // The mixed port takes the keyboard as the dialog opens.
                    Component.onCompleted: if (parent.index === 0) dialog.focusField = field
                }
                Text {
                    objectName: "portError" + parent.index
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: dialog.st.errors[parent.index]
                    color: dialog.colors.error
                    font: Kit.textTheme.bodySmall
                }
            }
        }
    }
    footer: Item {
        implicitHeight: 64
        RoundButton {
            objectName: "portMore"
            anchors.left: parent.left
            anchors.leftMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            contentItem: CommonExpandIcon { expanded: dialog.st.expanded; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            background: Rectangle { radius: width / 2; color: dialog.colors.secondaryContainer }
            onClicked: dialog.st.handleMore()
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            Button { objectName: "portReset"; flat: true; text: appLocalizations.reset; onClicked: dialog.st.handleReset() }
            Button { objectName: "portSubmit"; flat: true; text: appLocalizations.submit; onClicked: dialog.st.handleUpdate() }
        }
    }
}
