// The rail of the wide window: the current items centred on the container
// surface, the selected one in a filled primary circle, labels shown or
// hidden by the menu button at its foot, and the app's loading bar along its
// right edge.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: bar
    property var frame: null
    property var colors: Kit.colors
    readonly property var items: frame ? frame.items : []
    color: colors.surfaceContainer
    implicitWidth: 88

    Flickable {
        id: rail
        objectName: "rail"
        anchors.top: parent.top
        anchors.topMargin: 22 + 10
        anchors.bottom: menu.top
        anchors.bottomMargin: 16
        width: parent.width
        contentHeight: column.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        Column {
            id: column
            width: rail.width
            y: Math.max(0, (rail.height - height) / 2)
            Repeater {
                model: bar.items
                delegate: AbstractButton {
                    id: dest
                    required property var modelData
                    required property int index
                    readonly property bool selected: bar.frame && bar.frame.currentIndex === index
                    objectName: "rail_" + modelData.label
                    width: column.width
                    height: content.height + 16
                    onClicked: bar.frame.select(modelData.label)
                    background: null
                    contentItem: Item {}
                    Column {
                        id: content
                        y: 8
                        width: parent.width
                        spacing: 4
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 44; height: 44; radius: 22
                            color: dest.selected ? bar.colors.primary
                                 : dest.hovered ? Qt.alpha(bar.colors.onSurface, 0.08) : "transparent"
                            NavIcon {
                                anchors.centerIn: parent
                                name: dest.modelData.icon
                                size: dest.selected ? 26 : 24
                                color: dest.selected ? "white" : bar.colors.onSurfaceVariant
                            }
                        }
                        Text {
                            visible: bar.frame && bar.frame.showLabel
                            width: parent.width - 8
                            anchors.horizontalCenter: parent.horizontalCenter
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            text: appLocalizations.texts.lookup(dest.modelData.textKey)
                            color: dest.selected ? bar.colors.primary : bar.colors.onSurfaceVariant
                            font.pixelSize: Kit.textTheme.labelMedium.pixelSize
                            font.weight: dest.selected ? Font.Bold : Font.Normal
                        }
                    }
                }
            }
        }
    }
    ToolButton {
        id: menu
        objectName: "railMenu"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        text: "\u2630"
        font.pixelSize: 20
        onClicked: bar.frame.toggleShowLabel()
    }
    // The app-wide loading flag, running down the right edge.
    Rectangle {
        visible: Kit.loading
        anchors.right: parent.right
        width: 3
        height: parent.height
        color: Qt.alpha(bar.colors.primary, 0.2)
        Rectangle {
            width: parent.width
            height: parent.height / 3
            color: bar.colors.primary
            SequentialAnimation on y {
                running: Kit.loading
                loops: Animation.Infinite
                NumberAnimation { from: -bar.height / 3; to: bar.height; duration: 1200 }
            }
        }
    }
}
