// The application settings: eight switch rows, each one field of the app
// settings, with zero-height dividers between them.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    property var settings: appApplicationSettings
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    Column {
        id: column
        width: view.width
        Repeater {
            model: view.settings.rows
            ListItem {
                required property var modelData
                objectName: "setting_" + modelData.field
                width: column.width
                title: modelData.title
                subtitle: modelData.subtitle
                leftInset: 16
                rightInset: 8
                delegate: ({ type: "switch", value: modelData.value,
                             onChanged: v => view.settings.setValue(modelData.field, v) })
            }
        }
    }
}
