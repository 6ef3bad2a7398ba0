// A question over the page: a warning header with the title, the text in an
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
    // The title wraps too, inside the dialog's width.
    header: Text {
        objectName: "confirmTitle"
        width: dialog.width
        padding: 20
        wrapMode: Text.Wrap
        text: "\u26A0  " + dialog.title
        font.bold: true
        font.pixelSize: 18
        color: dialog.colors.onSurface
    }
    // As wide as the dialog's content area, so that the text wraps inside it at any width.
    Rectangle {
        objectName: "confirmBox"
        width: dialog.availableWidth
        height: body.height + 24
        radius: 10
        color: Qt.alpha(dialog.colors.primary, 0.08)
        Text { id: body; objectName: "confirmText"; x: 12; y: 12; width: parent.width - 24; wrapMode: Text.Wrap; text: "\u24D8  " + dialog.text; color: dialog.colors.onSurface }
    }
    actions: [
        Button { objectName: "confirmNo"; text: dialog.cancelText; flat: true; onClicked: { dialog.close(); dialog.answered(false) } },
        Button { objectName: "confirmYes"; text: dialog.confirmText; highlighted: true; onClicked: { dialog.close(); dialog.answered(true) } }
    ]
}
