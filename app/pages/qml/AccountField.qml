// One field of an account form: a leading glyph, the label inside the field
// (or as a caption above it), an optional trailing item, and the message the
// last submit gave for it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit

Column {
    id: field
    property alias text: input.text
    property string label
    property string hint
    property string glyph
    property string error
    property bool caption: false
    property bool secret: false
    property bool obscured: true
    property bool showEye: secret
    // Whether the eye is struck out while the text is hidden (the password
    // change) rather than while it shows (the other forms).
    property bool struckWhileHidden: false
    property alias input: input
    default property alias trailing: trailingSlot.data
    signal eyeToggled()
    signal accepted()
    spacing: 4
    width: parent ? parent.width : 200

    // The caption above the field, or, with the label inside, the label
    // lifted over the text once there is one.
    Text {
        visible: field.caption || input.text !== ""
        leftPadding: field.caption ? 0 : 40
        text: field.label
        color: field.caption ? Kit.colors.onSurface : Kit.colors.onSurfaceVariant
        font.pixelSize: field.caption ? 14 : 11
        font.weight: Font.Medium
    }
    Item {
        width: parent.width
        height: input.implicitHeight
        TextField {
            id: input
            anchors.left: parent.left
            anchors.right: trailingSlot.children.length > 0 ? trailingSlot.left : parent.right
            anchors.rightMargin: trailingSlot.children.length > 0 ? 8 : 0
            placeholderText: field.caption || input.activeFocus ? field.hint : field.label
            echoMode: field.secret && field.obscured ? TextInput.Password : TextInput.Normal
            leftPadding: 40
            rightPadding: field.showEye ? 44 : 12
            onAccepted: field.accepted()
            Glyph {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                name: field.glyph
                color: Kit.colors.onSurfaceVariant
            }
            ToolButton {
                visible: field.showEye
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                objectName: "eyeButton"
                // An open eye and the same eye struck out (drawn: the fonts have
                // no struck-out eye), one while hidden, the other while shown.
                text: "\u25C9"
                onClicked: field.eyeToggled()
                Rectangle {
                    objectName: "eyeStrike"
                    visible: field.struckWhileHidden ? field.obscured : !field.obscured
                    anchors.centerIn: parent
                    width: 22; height: 2; radius: 1
                    rotation: -45
                    color: parent.palette.buttonText
                }
            }
        }
        Item {
            id: trailingSlot
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }
    Text {
        visible: field.error !== ""
        leftPadding: 12
        text: field.error
        color: Kit.colors.error
        font.pixelSize: 12
    }
}
