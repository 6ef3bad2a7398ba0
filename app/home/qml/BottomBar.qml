// The bar of the narrow window: one destination per current item with its
// label; the selected icon sits in a soft filled circle. 65 high, rounded top
// corners and a shadow above it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: bar
    property var frame: null
    property var colors: Kit.colors
    readonly property var items: frame ? frame.items : []
    implicitHeight: 65

    Rectangle {
        // the shadow above the bar
        anchors.fill: back
        anchors.topMargin: -3
        radius: back.radius
        color: Qt.alpha("black", 0.08)
    }
    Rectangle {
        id: back
        anchors.fill: parent
        anchors.bottomMargin: -radius
        radius: 16
        color: bar.colors.surfaceContainer
    }
    Row {
        anchors.fill: parent
        Repeater {
            model: bar.items
            delegate: AbstractButton {
                id: dest
                required property var modelData
                required property int index
                readonly property bool selected: bar.frame && bar.frame.currentIndex === index
                objectName: "bar_" + modelData.label
                width: bar.width / Math.max(1, bar.items.length)
                height: bar.height
                onClicked: bar.frame.select(modelData.label)
                background: null
                contentItem: Item {}
                Column {
                    anchors.centerIn: parent
                    spacing: 2
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 36; height: 36; radius: 18
                        color: dest.selected ? Qt.alpha(bar.colors.primaryContainer, 0.8) : "transparent"
                        border.width: dest.selected ? 1 : 0
                        border.color: Qt.alpha("black", 0.05)
                        NavIcon {
                            anchors.centerIn: parent
                            name: dest.modelData.icon
                            size: dest.selected ? 22 : 20
                            color: dest.selected ? bar.colors.primary : bar.colors.onSurfaceVariant
                        }
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: appLocalizations.texts.lookup(dest.modelData.textKey)
                        color: dest.selected ? bar.colors.primary : bar.colors.onSurfaceVariant
                        font.pixelSize: Kit.textTheme.labelSmall.pixelSize
                        font.weight: dest.selected ? Font.Bold : Font.Normal
                    }
                }
            }
        }
    }
}
