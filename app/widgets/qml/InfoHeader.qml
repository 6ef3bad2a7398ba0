// A card header: the icon and the label of an Info on the left (cut with an
// ellipsis, with a tooltip only when cut), the actions on the right.
import QtQuick
import Quarn.Kit

Item {
    id: header
    property var info: null
    property list<Item> actions
    property var colors: Kit.colors
    property real leftInset: 16 * Kit.apFactor
    property real rightInset: 16 * Kit.apFactor
    property real topInset: 10 * Kit.apFactor
    property real bottomInset: 10 * Kit.apFactor

    implicitWidth: leftInset + icon.implicitWidth + 8 + label.implicitWidth + 8 + actionRow.implicitWidth + rightInset
    implicitHeight: topInset + Math.max(label.implicitHeight, actionRow.implicitHeight, icon.implicitHeight) + bottomInset

    Row {
        x: header.leftInset
        y: header.topInset
        width: header.width - header.leftInset - header.rightInset - actionRow.width - 8
        spacing: 8
        Text {
            id: icon
            text: header.info && header.info.icon ? header.info.icon : ""
            visible: text !== ""
            color: header.colors.onSurfaceVariant
            font.pixelSize: 20
        }
        TooltipText {
            id: label
            width: parent.width - (icon.visible ? icon.width + 8 : 0)
            text: header.info ? header.info.label : ""
            color: header.colors.onSurfaceVariant
            font: Kit.textTheme.titleSmall
        }
    }
    Row {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: header.rightInset
        y: header.topInset
        children: header.actions
    }
}
