// The dashboard's floating start button: a play/pause mark that follows the
// running flag at once (200 ms, ease-out-back), and the label of the run time.
// `model` is a StartButtonModel. The label follows the run time only while it
// can be seen (no sheet or page over it, the window neither hidden nor
// minimised): out of sight a tick would draw a frame nobody looks at.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Quarn.Kit
import Quarn.Widgets

Item {
    id: button
    property var model: null
    property var colors: Kit.colors
    readonly property real progress: anim.value
    // A sheet that is not one of the app's presented ones over the button.
    property bool covered: false
    readonly property bool onScreen: !covered && Popups.shown.length === 0 && button.Window.visibility !== Window.Hidden
                                     && button.Window.visibility !== Window.Minimized
    // What the label shows: the model's label while seen, the last one seen otherwise.
    property string shownLabel: ""
    Binding on shownLabel {
        when: button.onScreen
        value: button.model ? button.model.label : ""
        restoreMode: Binding.RestoreNone
    }

    visible: model !== null && model.shown
    implicitWidth: row.implicitWidth + 40
    implicitHeight: 56

    QtObject {
        id: anim
        property real value: button.model && button.model.running ? 1 : 0
        Behavior on value { NumberAnimation { duration: 200; easing.type: Easing.OutBack } }
    }

    Rectangle {
        anchors.fill: parent
        radius: Kit.fabRadius
        color: colors.primaryContainer
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: colors.onPrimaryContainer
            opacity: mouse.pressed ? 0.12 : mouse.containsMouse ? 0.08 : 0
        }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 12
        // Play (0) turns into pause (1): the triangle's tip splits into two bars.
        Item {
            width: 24; height: 24
            anchors.verticalCenter: parent.verticalCenter
            Canvas {
                id: mark
                anchors.fill: parent
                property real p: Math.max(0, Math.min(1, anim.value))
                onPChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.fillStyle = colors.onPrimaryContainer
                    const gap = 4 * p, w = 7 + p * 0
                    // left part: from the left half of the triangle to a bar
                    ctx.beginPath()
                    ctx.moveTo(5, 4)
                    ctx.lineTo(5 + (12 - gap / 2 - 5) * 1, 4 + (8 * (1 - p)) * 0.5)
                    ctx.lineTo(5 + (12 - gap / 2 - 5) * 1, 20 - (8 * (1 - p)) * 0.5)
                    ctx.lineTo(5, 20)
                    ctx.closePath()
                    ctx.fill()
                    ctx.beginPath()
                    ctx.moveTo(12 + gap / 2, 4 + 4 * (1 - p))
                    ctx.lineTo(19 + (1 - p) * 0, 4 + 8 * (1 - p))
                    ctx.lineTo(19, 20 - 8 * (1 - p))
                    ctx.lineTo(12 + gap / 2, 20 - 4 * (1 - p))
                    ctx.closePath()
                    ctx.fill()
                }
            }
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: button.shownLabel
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: colors.onPrimaryContainer
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: if (button.model) button.model.press()
    }
}
