// The app's card: an outlined button around its content, coloured by kind
// and selection, with an optional header and a selection overlay.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

AbstractButton {
    id: card
    enum Kind { Plain, Filled }
    property int kind: CommonCard.Kind.Plain
    property real radius: 14
    property bool selected: false
    property bool pressable: true
    // { label, icon } or null
    property var info: null
    property Component selectionOverlay: null
    property var colors: Kit.colors
    default property alias content: body.data

    readonly property var style: Kit.cardColors(colors, kind, selected, hovered || pressed || visualFocus)
    enabled: pressable
    hoverEnabled: true
    padding: 0
    readonly property real headerHeight: info !== null ? header.implicitHeight : 0
    implicitWidth: Math.max(header.implicitWidth, body.childrenRect.width, 40)
    implicitHeight: headerHeight + body.childrenRect.height

    background: Rectangle {
        radius: card.radius
        color: card.style.background
        border.width: card.style.hasOutline ? 1 : 0
        border.color: card.style.outline
        antialiasing: true
    }
    contentItem: Item {
        clip: true
        InfoHeader {
            id: header
            visible: card.info !== null
            width: parent.width
            info: card.info
            colors: card.colors
            bottomInset: 0
        }
        Item {
            id: body
            y: card.headerHeight
            width: parent.width
            height: parent.height - card.headerHeight
        }
        Loader {
            anchors.fill: parent
            active: card.selected && card.selectionOverlay !== null
            sourceComponent: card.selectionOverlay
        }
    }
}
