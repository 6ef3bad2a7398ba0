// The dashboard's banner: one picture at a time across the full width, 180
// high from a 400-wide window on (130 below), each with rounded corners and a
// soft shadow; with more than one entry it loops, turns every 4 s (`turnTimer`)
// and marks the current entry with dots. A tap opens the entry's link. It
// turns only while it can be seen: not under a sheet or page, nor in a
// hidden or minimised window.
//
// Every entry's picture is loaded once, apart from the pages (`loads`); pages
// and dots are made only for the entries whose picture is in, so the banner
// turns among those alone. Until one is in, a single still box stands in:
// empty while pictures load, "Loading failed" once all have failed. Nothing
// of an entry that failed or is still loading moves or is fetched again.
import QtQuick
import QtQuick.Window
import QtQml.Models
import Quarn.Kit
import Quarn.HomeKit
import Quarn.Widgets

Item {
    id: banner
    property var model: null
    property var colors: Kit.colors
    property real windowWidth: NaN
    readonly property var entries: model ? model.entries : []
    // The entries whose picture is in, in list order.
    property var shownEntries: []
    // Whether some entry's picture is still on its way.
    property bool anyLoading: false
    // The pages: the entries whose picture is in.
    readonly property int count: shownEntries.length
    readonly property int entryCount: entries.length
    readonly property alias currentIndex: view.currentIndex
    readonly property alias turnTimer: turn
    // A sheet that is not one of the app's presented ones over the banner.
    property bool covered: false
    // Seen: the window shown and not minimised, no sheet or page over it.
    readonly property bool onScreen: !covered && Popups.shown.length === 0 && banner.Window.visibility !== Window.Hidden
                                     && banner.Window.visibility !== Window.Minimized
    implicitHeight: (isNaN(windowWidth) || windowWidth >= 400) ? 180 : 130
    height: implicitHeight

    readonly property size decodeSize: Qt.size(0, Math.floor(2 * banner.height))

    Instantiator {
        id: loads
        model: banner.entries
        delegate: LoadedImage {
            required property var modelData
            url: modelData.image
            decodeSize: banner.decodeSize
            onChanged: banner.refreshShown()
        }
        onObjectAdded: banner.refreshShown()
        onObjectRemoved: banner.refreshShown()
    }
    // Rebuilt only when the set of shown entries changes: a new model would
    // send the view back to its first page.
    property var shownIndexes: []
    function refreshShown() {
        const indexes = []
        let loading = false
        for (let i = 0; i < loads.count; ++i) {
            const l = loads.objectAt(i)
            if (!l) continue
            if (l.status === LoadedImage.Ready) indexes.push(i)
            else if (l.status !== LoadedImage.Failed) loading = true
        }
        anyLoading = loading
        if (indexes.join(",") === shownIndexes.join(",") && shownEntries.length === indexes.length) return
        const all = banner.entries
        shownIndexes = indexes
        shownEntries = indexes.map(i => all[i])
    }

    // The still box while no picture is in.
    Item {
        id: placeholder
        objectName: "bannerPlaceholder"
        anchors.fill: parent
        visible: banner.count === 0 && banner.entryCount > 0
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 2
            radius: 12
            color: Qt.rgba(0, 0, 0, Kit.dark ? 0.3 : 0.1)
        }
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: 2
            radius: 12
            color: Qt.alpha(banner.colors.surfaceContainer !== undefined ? banner.colors.surfaceContainer : banner.colors.surface, 0.3)
            Loader {
                anchors.centerIn: parent
                active: !banner.anyLoading && placeholder.visible
                sourceComponent: Column {
                    objectName: "bannerFailed"
                    spacing: 4
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u2298"; font.pixelSize: 32; color: banner.colors.onSurfaceVariant }
                    Text {
                        objectName: "bannerFailedText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: appLocalizations.texts.lookup("loadingFailed")
                        color: banner.colors.onSurfaceVariant
                    }
                }
            }
        }
    }

    PathView {
        id: view
        objectName: "bannerView"
        anchors.fill: parent
        visible: banner.count > 0
        model: banner.shownEntries
        interactive: banner.count > 1
        clip: true
        readonly property int shown: Math.max(1, Math.min(3, banner.count))
        pathItemCount: shown
        preferredHighlightBegin: 0.5
        preferredHighlightEnd: 0.5
        highlightRangeMode: PathView.StrictlyEnforceRange
        snapMode: PathView.SnapOneItem
        highlightMoveDuration: 800
        path: Path {
            startX: view.width / 2 - view.shown * view.width / 2
            startY: view.height / 2
            PathLine { x: view.width / 2 + view.shown * view.width / 2; y: view.height / 2 }
        }
        delegate: Item {
            id: page
            required property var modelData
            required property int index
            width: view.width
            height: view.height
            Rectangle {
                anchors.fill: parent
                anchors.topMargin: 2
                radius: 12
                color: Qt.rgba(0, 0, 0, Kit.dark ? 0.3 : 0.1)
            }
            // A shown entry's picture is in: this view takes it from the
            // loader's memory, and the scene draws it rounded. Should it be
            // gone from there meanwhile, the box stays still until it is back.
            Item {
                id: frameBox
                anchors.fill: parent
                anchors.bottomMargin: 2
                NetworkImage {
                    id: picture
                    objectName: "bannerImage"
                    anchors.fill: parent
                    url: page.modelData.image
                    decodeSize: banner.decodeSize
                    fillMode: Image.Stretch
                    drawsPicture: false
                }
            }
            RoundedPicture {
                objectName: "bannerPicture"
                anchors.fill: frameBox
                radius: 12
                visible: picture.status === LoadedImage.Ready
                source: picture.picture
                opaque: picture.opaque
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: page.modelData.link.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: if (banner.model && page.modelData.link.length > 0) banner.model.openLink(page.modelData.link)
            }
        }
    }
    Timer {
        id: turn
        interval: 4000
        repeat: true
        running: banner.count > 1 && banner.visible && banner.onScreen
        onTriggered: {
            // The path view's own move to a new index has a curve of its own:
            // the turn moves its offset by one page instead; not while a
            // finger moves the banner.
            if (view.moving) return
            if (turning.running) turning.complete()
            turning.from = view.offset
            turning.to = Math.round(view.offset) - 1
            turning.start()
        }
    }
    // The turn to the next page: 800 ms, fast out and slow in.
    NumberAnimation {
        id: turning
        target: view
        property: "offset"
        duration: 800
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.4, 0.0, 0.2, 1.0, 1, 1]
    }
    // A finger on the banner takes over from a turn under way.
    Connections {
        target: view
        function onDraggingChanged() { if (view.dragging) turning.stop() }
    }
    Row {
        objectName: "bannerDots"
        visible: banner.count > 1
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        spacing: 6
        Repeater {
            model: banner.count
            Rectangle {
                required property int index
                readonly property bool current: index === view.currentIndex
                width: current ? 10 : 8
                height: width
                radius: width / 2
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                color: current ? banner.colors.primary : Qt.rgba(1, 1, 1, 0.7)
                border.width: 1
                border.color: Qt.rgba(0, 0, 0, 0.12)
                Behavior on width { NumberAnimation { duration: 300 } }
                Behavior on color { ColorAnimation { duration: 300 } }
            }
        }
    }
}
