// The message manager's toast: one card near the top-right corner, above
// every page and dialog, for the shown message. Each new message fades in
// afresh; the cross and a sideways swipe withdraw it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Quarn.Kit

Item {
    id: band
    required property QtObject manager
    parent: Overlay.overlay
    z: 1000
    anchors.fill: parent
    anchors.leftMargin: 12
    anchors.rightMargin: 12
    anchors.topMargin: 68

    FadeThrough {
        id: fade
        key: band.manager.currentId
        anchors.top: parent.top
        anchors.right: parent.right
        width: Math.min(500, band.width)
        content: Component {
            Item {
                id: slot
                // Taken when the card is made, so an outgoing card keeps its message.
                property string messageId
                property string text
                Component.onCompleted: {
                    messageId = band.manager.currentId
                    text = band.manager.current
                }
                visible: messageId !== ""
                width: fade.width
                height: card.height
                Rectangle {
                    id: card
                    objectName: "messageCard"
                    width: Math.min(parent.width, row.implicitWidth + 32)
                    x: slot.width - width
                    height: row.implicitHeight + 16
                    radius: 14
                    color: Kit.colors.surfaceContainerHigh || Kit.colors.surface
                    layer.enabled: true
                    layer.effect: ElevationEffect { elevation: 10 }
                    Row {
                        id: row
                        x: 16
                        y: 8
                        spacing: 16
                        Text {
                            id: label
                            objectName: "messageText"
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, fade.width - 32 - 16 - close.width)
                            text: slot.text
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                            color: Kit.colors.onSurface
                            font: Kit.textTheme.bodyMedium
                        }
                        ToolButton {
                            id: close
                            objectName: "messageClose"
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: 32
                            implicitHeight: 32
                            padding: 0
                            text: "\u2715"
                            font.pixelSize: 14
                            onClicked: band.manager.cancelMessage(slot.messageId)
                        }
                    }
                    DragHandler {
                        id: swipe
                        yAxis.enabled: false
                        onActiveChanged: {
                            if (!active && Math.abs(card.x - (slot.width - card.width)) > card.width / 3)
                                band.manager.cancelMessage(slot.messageId)
                            else if (!active)
                                card.x = Qt.binding(() => slot.width - card.width)
                        }
                    }
                }
            }
        }
    }

    // Fade-through between the outgoing and the incoming card, keyed by the message id.
    component FadeThrough: Item {
        id: box
        property var key
        property Component content
        property int current: 0
        height: Math.max(a.item ? a.item.height : 0, b.item ? b.item.height : 0)
        onKeyChanged: {
            const next = current === 0 ? b : a
            next.sourceComponent = null
            next.sourceComponent = content
            current = 1 - current
        }
        Component.onCompleted: a.sourceComponent = content
        Slot { id: a; shown: box.current === 0 }
        Slot { id: b; shown: box.current === 1 }
    }
    component Slot: Loader {
        required property bool shown
        anchors.right: parent.right
        opacity: shown ? 1 : 0
        scale: shown ? 1 : 0.92
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutCubic } }
        Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
    }
}
