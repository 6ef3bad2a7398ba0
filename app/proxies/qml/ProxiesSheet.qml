// The node sheet: rises over a dimmed screen at 85 % of the height, dragged
// by its handle between 50 % and 95 % and snapping to 50, 85 or 95 %. The
// header offers renew, latency test and close; the proxies view of the first
// group fills it, and a status line at the bottom reports the actions. A
// choice in that group closes the sheet 200 ms later.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies.Kit

Item {
    id: sheet
    property ProxiesViewModel model
    property var colors: Kit.colors
    property bool compact: width < 400
    property real fraction: 0.85
    property real progress: 0
    property bool opened: false
    signal closed()

    anchors.fill: parent
    visible: progress > 0

    // Escape (and the back key) closes the open sheet only; the window's own
    // back shortcut does not see it.
    Keys.onShortcutOverride: event => event.accepted = sheet.opened
                                     && (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)
    Keys.onPressed: event => {
        if (sheet.opened && (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)) {
            event.accepted = true
            sheet.close()
        }
    }

    function open() {
        if (opened) return
        opened = true
        forceActiveFocus()
        fraction = 0.85
        model.sheetOpened()
        scrolled = false
        previousSelection = model.group.selected
        leave.stop()
        enter.start()
    }
    function close() {
        if (!opened) return
        opened = false
        enter.stop()
        leave.start()
    }
    property bool scrolled: false
    property var previousSelection: undefined

    NumberAnimation { id: enter; target: sheet; property: "progress"; to: 1; duration: 300; easing.type: Easing.OutCubic
        onFinished: if (!sheet.scrolled) { sheet.scrolled = true; tabView.scrollToGroupSelected() } }
    NumberAnimation { id: leave; target: sheet; property: "progress"; to: 0; duration: 300; easing.type: Easing.InCubic
        onFinished: sheet.closed() }

    // Closing on a choice in the first group.
    Connections {
        target: sheet.model
        function onChanged() {
            const next = sheet.model.group.selected
            const prev = sheet.previousSelection
            sheet.previousSelection = next
            if (sheet.opened && sheet.model.selectionChanged(prev, next)) {
                Qt.callLater(() => { sheet.model.closeHandled(); closeTimer.restart() })
            }
        }
    }
    Timer { id: closeTimer; interval: 200; onTriggered: sheet.close() }

    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.32 * sheet.progress
        MouseArea { anchors.fill: parent; onClicked: sheet.close() }
    }

    Rectangle {
        id: panel
        objectName: "sheetPanel"
        width: parent.width
        height: parent.height * sheet.fraction
        y: parent.height - height * sheet.progress
        radius: 28
        color: sheet.colors.surfaceContainerLow
        MouseArea { anchors.fill: parent }  // keeps taps from the dim layer

        Column {
            id: header
            width: parent.width
            Item {
                width: parent.width; height: 22
                Rectangle { anchors.centerIn: parent; width: 32; height: 4; radius: 2; color: sheet.colors.onSurfaceVariant; opacity: 0.4 }
                DragHandler {
                    target: null
                    yAxis.enabled: true; xAxis.enabled: false
                    property real startFraction: 0
                    onActiveChanged: {
                        if (active) startFraction = sheet.fraction
                        else sheet.fraction = ProxiesKit.snapSheetFraction(sheet.fraction)
                    }
                    onTranslationChanged: if (active)
                        sheet.fraction = ProxiesKit.clampSheetFraction(startFraction - translation.y / sheet.height)
                }
            }
            Row {
                x: 16
                width: parent.width - 32
                height: sheet.compact ? 56 : 68
                spacing: 12
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2295"
                    font.pixelSize: sheet.compact ? 18 : 22
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - renewButton.width - latencyButton.width - 32 - 60
                    text: appLocalizations.nodeSelection
                    font: sheet.compact ? Kit.textTheme.titleMedium : Kit.textTheme.titleLarge
                    color: sheet.colors.onSurface
                    elide: Text.ElideRight
                }
                component CompactButton: AbstractButton {
                    id: b
                    property string glyph
                    property string label
                    // Wide enough for the whole label, as far as the header allows.
                    width: Math.min(Math.max(sheet.compact ? 56 : 88, labelText.implicitWidth + 8),
                                    (sheet.width - 32 - 60 - 48) / 3)
                    height: parent.height
                    contentItem: Column {
                        spacing: 2
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: sheet.compact ? 28 : 34; height: width; radius: width / 2
                            color: Qt.alpha(sheet.colors.primary, b.pressed ? 0.25 : 0.12)
                            Text { anchors.centerIn: parent; text: b.glyph; color: sheet.colors.primary; font.pixelSize: sheet.compact ? 13 : 16 }
                        }
                        Text {
                            id: labelText
                            width: b.width
                            text: b.label
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            font: Kit.textTheme.labelSmall
                            color: sheet.colors.onSurfaceVariant
                        }
                    }
                    background: null
                }
                CompactButton {
                    id: renewButton
                    objectName: "renewButton"
                    glyph: "\u2B07"
                    label: appLocalizations.renewSubscription
                    onClicked: sheet.model.renew()
                }
                CompactButton {
                    id: latencyButton
                    objectName: "latencyButton"
                    glyph: "\u26A1"
                    label: appLocalizations.latencyTest
                    onClicked: sheet.model.testGroup()
                }
                AbstractButton {
                    objectName: "closeButton"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32; height: 32
                    onClicked: sheet.close()
                    background: Rectangle { radius: 16; color: sheet.colors.surfaceContainerHighest }
                    contentItem: Text { text: "\u2715"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; color: sheet.colors.onSurfaceVariant }
                }
            }
            Rectangle { width: parent.width; height: 1; color: sheet.colors.outlineVariant }
        }

        ProxiesTabView {
            id: tabView
            anchors.top: header.bottom
            anchors.bottom: status.top
            width: parent.width
            model: sheet.model
            colors: sheet.colors
        }

        // The status line: grows and shrinks over 200 ms.
        Rectangle {
            id: status
            objectName: "statusLine"
            readonly property var line: sheet.model ? sheet.model.statusLine : ({})
            readonly property bool shown: line.text !== undefined
            readonly property color tint: line.kind === 1 ? "#4CAF50" : line.kind === 2 ? "#F44336" : "#2196F3"
            anchors.bottom: parent.bottom
            width: parent.width
            height: shown ? 44 : 0
            clip: true
            color: Qt.alpha(tint, 0.12)
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            Rectangle { width: parent.width; height: 1; color: status.tint }
            Row {
                x: 16; height: 44; spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: status.line.kind !== 3
                    text: status.line.kind === 1 ? "\u2714" : status.line.kind === 2 ? "\u26A0" : "\u2139"
                    color: status.tint
                    font.pixelSize: 14
                }
                ProgressArc {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: status.line.kind === 3
                    width: 16; height: 16
                    stroke: status.tint
                }
                Text {
                    objectName: "statusText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: status.line.text || ""
                    color: status.tint
                    font.pointSize: 14
                    font.weight: Font.Medium
                }
            }
        }
    }
}
