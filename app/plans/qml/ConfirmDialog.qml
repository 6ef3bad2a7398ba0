// A question over the page: the warning title, the text in an
// information box, and a cancel (no) and a confirm (yes) button; a tap
// outside closes it without an answer.
import QtQuick
import QtQuick.Controls
import Quarn.Widgets

CommonDialog {
    id: dialog
    property string text
    property string confirmText
    property string cancelText
    signal answered(bool yes)
    width: Math.min(parent ? parent.width - 40 : 360, 400)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // The title and the text in the content area, both as wide as it, so
    // that they wrap inside the dialog at any width.
    header: null
    Column {
        width: dialog.availableWidth
        spacing: 16
        Text {
            objectName: "confirmTitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: "\u26A0  " + dialog.title
            font.bold: true
            font.pixelSize: 18
            color: dialog.colors.onSurface
        }
        Rectangle {
            objectName: "confirmBox"
            width: parent.width
            height: body.height + 24
            radius: 10
            color: Qt.alpha(dialog.colors.primary, 0.08)
            Text { id: body; objectName: "confirmText"; x: 12; y: 12; width: parent.width - 24; wrapMode: Text.Wrap; text: "\u24D8  " + dialog.text; color: dialog.colors.onSurface }
        }
    }
    actions: [
        Button { objectName: "confirmNo"; text: dialog.cancelText; flat: true; onClicked: { dialog.close(); dialog.answered(false) } },
        Button { objectName: "confirmYes"; text: dialog.confirmText; highlighted: true; onClicked: { dialog.close(); dialog.answered(true) } }
    ]
}
