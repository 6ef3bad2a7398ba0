// The theme colour picker: a swatch for no fixed colour, then the palette;
// a tap stores the colour and closes the dialog.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Account

Dialog {
    id: dialog
    property real windowWidth: parent ? parent.width : 800
    property var swatches: []
    signal picked(var color)
    modal: true
    anchors.centerIn: parent
    readonly property size contentSize: LoginLayout.pickerContentSize(windowWidth, Math.min(windowWidth - 96, 560))
    readonly property int columns: LoginLayout.pickerColumns(windowWidth)
    header: Row {
        padding: 24
        spacing: 8
        Text { text: "\u25D0"; color: Kit.colors.primary; font.pixelSize: 22 }
        Text { text: appLocalizations.themeColor; color: Kit.colors.onSurface; font.pixelSize: 20 }
    }
    contentItem: Column {
        spacing: 12
        Text {
            text: appLocalizations.themeDesc
            color: Kit.colors.onSurfaceVariant
            font.pixelSize: 14
        }
        GridView {
            id: grid
            objectName: "swatchGrid"
            width: dialog.contentSize.width
            height: dialog.contentSize.height
            clip: true
            cellWidth: width / dialog.columns
            cellHeight: cellWidth
            model: dialog.swatches
            delegate: Item {
                required property var modelData
                width: grid.cellWidth
                height: grid.cellHeight
                Rectangle {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, parent.height) - 16
                    height: width
                    radius: width / 2
                    color: modelData.color === undefined || modelData.color === null ? Kit.colors.primary : modelData.color
                    border.width: modelData.selected ? 3 : 0
                    border.color: Kit.colors.onSurface
                    Behavior on border.width { NumberAnimation { duration: 150 } }
                    Text {
                        anchors.centerIn: parent
                        visible: modelData.selected
                        text: "\u2713"
                        color: Kit.colors.onPrimary
                        font.pixelSize: parent.width / 2.5
                        font.bold: true
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: { dialog.picked(modelData.color); dialog.close() }
                    }
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            flat: true
            text: appLocalizations.cancel
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
