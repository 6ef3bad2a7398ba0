// The logs view: the app's recent log lines, newest at the top, narrowed by
// the search text and the level keywords; a toggle that keeps the list at
// the newest line and the export of the whole list. `st` (a LogsController,
// made for this page and gone with it) holds every decision.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonScaffold {
    id: page
    objectName: "logsView"
    property var source: typeof appLogs !== "undefined" ? appLogs : null
    readonly property var st: source ? source.create(page) : null
    // Every row has the same extent: two body-large lines, a label-medium line and the insets.
    readonly property real rowHeight: 2 * Kit.measure.bodyLargeHeight + Kit.measure.labelMediumHeight + 68
    title: appLocalizations.logs
    searchable: true
    onSearch: text => { if (st) st.onSearch(text) }
    onKeywordsReported: keywords => { if (st) st.onKeywordsUpdate(keywords) }
    actions: [
        ToolButton {
            objectName: "logsAutoScroll"
            text: "\u2912"
            font.pixelSize: 20
            checked: page.st !== null && page.st.autoScrollToEnd
            palette.buttonText: checked ? page.colors.onSecondaryContainer : page.colors.onSurfaceVariant
            background: Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                color: parent.checked ? page.colors.secondaryContainer : "transparent"
            }
            onClicked: page.st.toggleAutoScroll()
        },
        ToolButton {
            objectName: "logsExport"
            text: "\uD83D\uDCBE"
            font.pixelSize: 18
            onClicked: page.st.handleExport()
        }
    ]

    NullStatus {
        objectName: "logsEmpty"
        anchors.fill: parent
        visible: page.st !== null && page.st.empty
        label: page.st ? page.st.emptyText : ""
    }

    ListView {
        id: list
        objectName: "logsList"
        visible: page.st !== null && !page.st.empty
        width: parent.width
        // Only as high as its rows, at most the page, standing at the top.
        height: Math.min(parent.height, count * page.rowHeight)
        clip: true
        model: page.st ? page.st.lines : null
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        ScrollBar.vertical: ScrollBar {}
        // Where the user is, as the distance from the oldest line: new lines
        // then leave the view where it is while auto-scroll is off.
        property real fromBottom: 0
        onContentYChanged: if (!follow.running) fromBottom = contentHeight - height - contentY
        onCountChanged: if (page.st && !page.st.autoScrollToEnd)
                            contentY = Math.max(0, Math.min(count * page.rowHeight - height, count * page.rowHeight - height - fromBottom))
        onMovementStarted: if (!follow.running && page.st) page.st.userScrolled()
        NumberAnimation {
            id: follow
            target: list
            property: "contentY"
            to: 0
            duration: 200
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1]  // ease-out
        }
        Connections {
            target: page.st
            function onScrollToNewest(animated) {
                follow.stop()
                if (!animated) { list.contentY = 0; return }
                // After the frame, when the list has its new extent.
                Qt.callLater(() => { if (list.contentY !== 0) follow.restart() })
            }
        }
        delegate: LogItem {
            width: list.width
            height: page.rowHeight
            onKeyword: name => page.addKeyword(name)
            onOpened: Popups.showCommonDialog(page, detailDialog, { line: page.st.line(index) })
        }
    }

    Component { id: detailDialog; LogDetailDialog {} }
}
