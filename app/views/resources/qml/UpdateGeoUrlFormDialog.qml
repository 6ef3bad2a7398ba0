// The address of one geodata file: "Submit" answers the text as typed (an
// empty field keeps the dialog open); "Reset", offered only when the address
// differs from the default as the dialog opens, answers the default.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    objectName: "geoUrlDialog"
    property string url
    property string defaultValue
    property bool reset: false
    focusField: field
    actions: [
        Button {
            objectName: "geoUrlReset"
            visible: dialog.reset
            flat: true
            text: appLocalizations.reset
            onClicked: dialog.closeWith(dialog.defaultValue)
        },
        Button {
            objectName: "geoUrlSubmit"
            flat: true
            text: appLocalizations.submit
            onClicked: if (field.text !== "") dialog.closeWith(field.text)
        }
    ]
    TextArea {
        id: field
        objectName: "geoUrlField"
        x: 24
        width: parent.width - 48
        text: dialog.url
        wrapMode: TextEdit.WrapAnywhere
        // One line, growing to five.
        height: Math.min(implicitHeight, topPadding + bottomPadding + 5 * Kit.measure.bodyLargeHeight)
        font: Kit.textTheme.bodyLarge
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? dialog.colors.primary : dialog.colors.outline
        }
    }
}
