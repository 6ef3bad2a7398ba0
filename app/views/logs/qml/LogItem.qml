// One log line: the payload (two lines at most) in its level's colour, the
// level chip, which adds the level as a keyword, and the time. A tap
// elsewhere opens the line in full.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Item {
    id: row
    required property int index
    required property string payload
    required property string level
    required property string dateTime
    required property string levelColor
    property var colors: Kit.colors
    signal keyword(string name)
    signal opened()
    objectName: "logRow" + index

    Rectangle {
        anchors.fill: parent
        color: tap.pressed ? Qt.alpha(row.colors.onSurface, 0.1)
                           : tap.containsMouse ? Qt.alpha(row.colors.onSurface, 0.04) : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.opened()
    }
    Column {
        x: 16
        y: 16
        width: row.width - 32
        // A box two lines high; the payload takes at most two lines in it.
        Item {
            width: parent.width
            height: 2 * Kit.measure.bodyLargeHeight
            Text {
                objectName: "logPayload"
                width: parent.width
                text: row.payload
                maximumLineCount: 2
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
                color: row.levelColor !== "" ? row.levelColor : row.colors.onSurface
                font: Kit.textTheme.bodyLarge
            }
        }
        Item { width: 1; height: 16 }
        Item {
            width: parent.width
            height: chip.implicitHeight
            CommonChip {
                id: chip
                objectName: "logLevelChip"
                label: row.level
                onActivated: row.keyword(row.level)
            }
            Text {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.dateTime
                color: Qt.alpha(row.colors.onSurface, 204 / 255)
                font: Kit.textTheme.bodySmall
            }
        }
    }
}
