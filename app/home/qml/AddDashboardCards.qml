// The add sheet's cards: each addable card, inert, in an 8-column grid with a
// small filled plus at its top-right corner, reaching 8 beyond the card; the
// plus asks to add that card (`add`).
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.HomeKit

GridLayout {
    id: grid
    property var names: []
    property Item dashboard: null
    signal add(string name)
    crossAxisCount: 8
    mainAxisSpacing: 8
    crossAxisSpacing: 8
    height: implicitHeight
    Repeater {
        model: HomeKit.cards(grid.names)
        Item {
            id: cell
            required property var modelData
            objectName: "addable_" + modelData.name
            GridItem.crossAxisCellCount: modelData.crossAxisCellCount
            implicitHeight: HomeKit.cardHeight(modelData.units, Kit.textScale)
            // The card itself takes no input.
            Loader {
                anchors.fill: parent
                enabled: false
                readonly property var card: cell.modelData
                sourceComponent: grid.dashboard ? grid.dashboard.cardComponent(cell.modelData.name) : null
            }
            AbstractButton {
                objectName: "add_" + cell.modelData.name
                x: cell.width - width + 8
                y: -8
                width: 24; height: 24
                z: 1
                background: Rectangle { radius: 12; color: Kit.colors.primary }
                contentItem: Text {
                    text: "+"
                    font.pixelSize: 20
                    font.bold: true
                    color: Kit.colors.onPrimary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: grid.add(cell.modelData.name)
            }
        }
    }
}
