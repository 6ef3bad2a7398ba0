// One log line in full: the whole payload and the time, both selectable.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    objectName: "logDetailDialog"
    property var line: ({})
    title: appLocalizations.details(appLocalizations.log)
    actions: [
        Button {
            objectName: "logDetailConfirm"
            flat: true
            text: appLocalizations.confirm
            onClicked: dialog.closeWith(true)
        }
    ]
    Column {
        x: 24
        width: parent.width - 48
        spacing: 6
        TextEdit {
            objectName: "logDetailPayload"
            width: parent.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: dialog.line.payload || ""
            color: dialog.line.color ? dialog.line.color : dialog.colors.onSurface
            font: Kit.textTheme.bodyLarge
        }
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            text: dialog.line.dateTime || ""
            color: dialog.colors.onSurfaceVariant
            font: Kit.textTheme.bodySmall
        }
    }
}
