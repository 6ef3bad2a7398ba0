// A sample of the scheme a seed colour gives: primary on the left half,
// secondary and tertiary stacked on the right, in a selectable card. With
// no colour it stands for the system colour and carries a picker mark.
import QtQuick
import Quarn.Kit

Item {
    id: box
    property var primaryColor: undefined
    property color systemColor: "#1976D2"
    property bool selected: false
    signal pressed()
    // Generated for the current brightness and variant: both are read so that the binding follows them.
    readonly property var colors: Kit.dark, Kit.schemeVariant, Kit.schemeColors(primaryColor !== undefined ? primaryColor : systemColor)

    implicitWidth: 88
    implicitHeight: width
    CommonCard {
        anchors.fill: parent
        colors: box.colors
        radius: 14
        selected: box.selected
        onClicked: box.pressed()
        selectionOverlay: Component {
            Item { SelectIcon { anchors.centerIn: parent; colors: box.colors } }
        }
        Item {
            width: parent.width
            height: box.height
            RoundedClip {
                id: sample
                anchors.centerIn: parent
                width: 72
                height: 72
                radius: 36
                GridLayout {
                    width: 72
                    crossAxisCount: 2
                    Rectangle { GridItem.crossAxisCellCount: 1; GridItem.mainAxisCellCount: 2; color: box.colors.primary }
                    Rectangle { GridItem.mainAxisCellCount: 1; color: box.colors.secondary }
                    Rectangle { GridItem.mainAxisCellCount: 1; color: box.colors.tertiary }
                }
            }
        }
    }
    Text {
        visible: box.primaryColor === undefined
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 4
        text: "\u270E"
        font.pixelSize: 20
    }
}
