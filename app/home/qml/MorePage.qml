// The "More" page: the operator's links under their group headings, as
// tiles of a picture and a caption, tiles per row by the section's width;
// a spinner while the file loads, the error with a retry button, or the
// empty view. The content can always be pulled down to fetch again.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonScaffold {
    id: page
    objectName: "morePage"
    property var model: null
    title: appLocalizations.texts.lookup("more")
    readonly property bool loading: model ? model.loading : true
    readonly property bool failed: model ? model.hasError : false
    actions: [
        ToolButton {
            objectName: "moreRefresh"
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.texts.lookup("refresh")
            onClicked: if (page.model) page.model.refreshWithDebounce()
        }
    ]
    Component.onCompleted: if (model) model.load()

    Column {
        objectName: "moreLoading"
        visible: page.loading
        anchors.centerIn: parent
        spacing: 12
        CircularProgress { anchors.horizontalCenter: parent.horizontalCenter; width: 32; height: 32 }
        Text { text: "正在加载更多链接..."; color: page.colors.onSurfaceVariant }
    }
    Column {
        visible: !page.loading && page.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 12
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 48; color: page.colors.error }
        Text {
            objectName: "moreError"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: page.model ? page.model.error : ""
            color: page.colors.onSurface
        }
        Button {
            objectName: "moreRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u21BB  重试"
            onClicked: if (page.model) page.model.refreshWithDebounce()
        }
    }
    Column {
        objectName: "moreEmpty"
        visible: !page.loading && !page.failed && page.model !== null && page.model.empty
        anchors.centerIn: parent
        spacing: 8
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u25A6"; font.pixelSize: 48; color: page.colors.onSurfaceVariant }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "暂无更多链接"; color: page.colors.onSurface; font.pixelSize: 16 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "请检查配置是否正确"; color: Qt.alpha(page.colors.onSurfaceVariant, 0.7); font.pixelSize: 12 }
    }

    // One tile: the link's icon in a rounded square, its text below.
    component Tile: ItemDelegate {
        id: tile
        required property var modelData
        objectName: "moreTile"
        width: content.tileWidth
        height: 48 + 16 + caption.height + 8
        padding: 0
        onClicked: page.model.openLink(tile.modelData.link)
        background: Rectangle { radius: 12; color: tile.hovered ? Qt.alpha(page.colors.primary, 0.06) : "transparent" }
        contentItem: Item {
            RoundedClip {
                id: picture
                x: (parent.width - 48) / 2; y: 8
                width: 48; height: 48
                radius: 12
                Rectangle {
                    anchors.fill: parent
                    color: tile.modelData.icon.length > 0 && icon.status === 3 ? page.colors.errorContainer : Qt.alpha(page.colors.primary, 0.1)
                }
                Text {
                    anchors.centerIn: parent
                    visible: tile.modelData.icon.length === 0 || icon.status === 3
                    text: "\u2197"
                    font.pixelSize: 22
                    font.bold: true
                    color: icon.status === 3 ? page.colors.error : page.colors.primary
                }
                NetworkImage {
                    id: icon
                    anchors.fill: parent
                    visible: tile.modelData.icon.length > 0
                    url: tile.modelData.icon
                    decodeSize: Qt.size(96, 96)
                    fillMode: Image.PreserveAspectCrop
                    fadeInDuration: 200
                    loadingView: Item { CircularProgress { anchors.centerIn: parent; width: 18; height: 18; stroke: 2 } }
                }
            }
            Text {
                id: caption
                y: 48 + 16
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: tile.modelData.text
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: page.colors.onSurface
                font.pixelSize: 13
            }
        }
    }

    // The groups as rows: a group's header, then its tiles a row at a time.
    // Only the rows in view are made, so a links file of any length opens at once.
    function rowsOf(groups, perRow) {
        const rows = []
        for (let g = 0; g < groups.length; ++g) {
            rows.push({ header: true, first: g === 0, name: groups[g].name, count: groups[g].links.length })
            const links = groups[g].links
            for (let i = 0; i < links.length; i += perRow)
                rows.push({ header: false, links: links.slice(i, i + perRow) })
        }
        return rows
    }

    ListView {
        id: content
        objectName: "moreContent"
        visible: !page.loading && !page.failed && page.model !== null && !page.model.empty
        anchors.fill: parent
        readonly property real side: width > 800 ? 16 : 12
        readonly property real innerWidth: width - 2 * side
        readonly property int perRow: page.model ? Math.max(1, page.model.tilesPerRow(innerWidth)) : 1
        readonly property real tileWidth: page.model ? page.model.tileWidth(innerWidth) : 0
        topMargin: 8
        bottomMargin: 8
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        model: page.rowsOf(page.model ? page.model.groups : [], perRow)
        // Pulled down past 64 and let go: fetched again, past the refresh guard.
        property bool armed: false
        onContentYChanged: if (dragging && verticalOvershoot < -64) armed = true
        onDraggingChanged: if (!dragging && armed) { armed = false; if (page.model) page.model.load() }
        delegate: Item {
            id: row
            required property var modelData
            x: content.side
            width: content.innerWidth
            height: modelData.header ? head.height + 10 + (modelData.first ? 0 : 16) : tiles.height + 8
            Item {
                id: head
                objectName: "moreGroup"
                visible: row.modelData.header
                y: row.modelData.first ? 0 : 16
                width: row.width
                height: row.modelData.header ? headRow.height : 0
                Row {
                    id: headRow
                    spacing: 8
                    Rectangle {
                        width: 24; height: 24; radius: 12
                        color: Qt.alpha(page.colors.primary, 0.12)
                        anchors.verticalCenter: parent.verticalCenter
                        Text { anchors.centerIn: parent; text: "\u{1F44D}"; font.family: "Twemoji"; font.pixelSize: 13 }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.header ? row.modelData.name : ""
                        font.bold: true
                        font.pixelSize: 16
                        color: page.colors.onSurface
                    }
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: count.implicitWidth + 14; height: 20; radius: 10
                        color: page.colors.secondaryContainer
                        Text { id: count; anchors.centerIn: parent; text: row.modelData.header ? row.modelData.count : ""; font.pixelSize: 12; color: page.colors.onSecondaryContainer }
                    }
                }
            }
            Row {
                id: tiles
                visible: !row.modelData.header
                spacing: 8
                Repeater {
                    model: row.modelData.header ? [] : row.modelData.links
                    Tile {}
                }
            }
        }
    }
}
