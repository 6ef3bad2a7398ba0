// The app's snack bar at the bottom of the window, over every page and
// sheet: the shown bar of `Snack` (text, action, colour, floating or fixed
// form); it slides up when shown and a sideways swipe closes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit

Item {
    id: host
    parent: Overlay.overlay
    z: 1001
    anchors.fill: parent

    readonly property bool floating: Snack.floating
    readonly property color background: Snack.hasColor ? Snack.color
                                        : Snack.tone === "error" ? Kit.colors.error
                                        : Snack.tone === "primary" ? Kit.colors.primary
                                        : Snack.tone === "success" ? "#4CAF50"
                                        : Kit.colors.inverseSurface
    readonly property color foreground: Snack.hasColor ? "#FFFFFF"
                                        : Snack.tone === "error" ? Kit.colors.onError
                                        : Snack.tone === "primary" ? Kit.colors.onPrimary
                                        : Snack.tone === "success" ? "#FFFFFF"
                                        : Kit.colors.onInverseSurface

    Rectangle {
        id: bar
        objectName: "snackBar"
        visible: Snack.shown
        readonly property real margin: host.floating ? 12 : 0
        x: margin + swipeOffset
        property real swipeOffset: 0
        width: host.width - 2 * margin
        height: Math.max(48, row.implicitHeight + 24)
        y: host.height - Snack.bottomInset - height - (host.floating ? 10 : 0) + (1 - shownProgress) * (height + 10)
        property real shownProgress: 0
        radius: Snack.rounded ? 4 : 0
        color: host.background
        opacity: host.floating ? shownProgress : 1
        // A floating bar carries a thin outline in place of a shadow.
        border.width: host.floating ? 1 : 0
        border.color: Qt.alpha("black", 0.12)

        Connections {
            target: Snack
            function onSerialChanged() {
                bar.swipeOffset = 0
                enter.restart()
            }
        }
        NumberAnimation on shownProgress {
            id: enter
            running: false
            from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic
        }
        Row {
            id: row
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Text {
                objectName: "snackText"
                anchors.verticalCenter: parent.verticalCenter
                width: bar.width - 32 - (action.visible ? action.width + row.spacing : 0)
                text: Snack.text
                wrapMode: Text.Wrap
                color: host.foreground
                font: Kit.textTheme.bodyMedium
            }
            Button {
                id: action
                objectName: "snackAction"
                visible: Snack.actionLabel !== ""
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: Snack.actionLabel
                Material.foreground: Snack.tone === "" && !Snack.hasColor ? Kit.colors.inversePrimary : "#FFFFFF"
                onClicked: Snack.runAction()
            }
        }
        DragHandler {
            yAxis.enabled: false
            target: null
            property real startX: 0
            onActiveChanged: {
                if (active) return
                if (Math.abs(bar.swipeOffset) > bar.width / 3) Snack.dismiss()
                else bar.swipeOffset = 0
            }
            onTranslationChanged: bar.swipeOffset = translation.x
        }
    }
}
