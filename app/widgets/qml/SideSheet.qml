// The side sheet's surface: the builder's content, full height, square corners.
import QtQuick
import Quarn.Kit

Rectangle {
    id: sheet
    property Component builder
    property int sheetType: Sheets.SideSheet
    property Item content: null
    objectName: "SideSheet child"
    color: Kit.colors.surface
    Behavior on color { ColorAnimation { duration: 200 } }
    // Taps on the sheet stay on it.
    MouseArea { anchors.fill: parent }
    Component.onCompleted: {
        if (!builder) return
        content = builder.createObject(sheet, { sheetType: sheetType })
        content.width = Qt.binding(() => sheet.width)
        content.height = Qt.binding(() => sheet.height)
    }
}
