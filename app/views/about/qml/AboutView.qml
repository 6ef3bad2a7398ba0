// The about page: the banner with the version badge and the description
// (five quick taps on either turn developer mode on), the "More" heading,
// the update check and the geodata credits. `st` (an AboutController) is
// made for this page, so closing it drops a pending tap reset.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "aboutView"
    property var source: typeof appAbout !== "undefined" ? appAbout : null
    readonly property var st: source ? source.create(view) : null
    property var colors: Kit.colors
    contentHeight: column.implicitHeight + 32
    clip: true
    boundsBehavior: Flickable.DragAndOvershootBounds

    Column {
        id: column
        x: 16
        y: 16
        width: view.width - 32
        spacing: 16

        Item {
            id: banner
            objectName: "aboutBanner"
            width: column.width
            height: 220
            // Decoration only, drawn inside the rounded outline: the diagonal
            // gradient, two translucent circles over the corners and the grid.
            Canvas {
                id: backdrop
                anchors.fill: parent
                readonly property color from: view.colors.primaryContainer || view.colors.primary
                readonly property color to: view.colors.primary
                readonly property color decoration: Qt.alpha(view.colors.onPrimary, 0.1)
                onFromChanged: requestPaint()
                onToChanged: requestPaint()
                onWidthChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    const w = width, h = height, r = 20
                    ctx.reset()
                    ctx.beginPath()
                    ctx.moveTo(r, 0)
                    ctx.arcTo(w, 0, w, h, r)
                    ctx.arcTo(w, h, 0, h, r)
                    ctx.arcTo(0, h, 0, 0, r)
                    ctx.arcTo(0, 0, w, 0, r)
                    ctx.closePath()
                    ctx.clip()
                    const g = ctx.createLinearGradient(0, 0, w, h)
                    g.addColorStop(0, from)
                    g.addColorStop(1, to)
                    ctx.fillStyle = g
                    ctx.fillRect(0, 0, w, h)
                    ctx.fillStyle = decoration
                    ctx.beginPath()
                    ctx.arc(w - 25, 25, 75, 0, 2 * Math.PI)
                    ctx.fill()
                    ctx.beginPath()
                    ctx.arc(20, h - 20, 60, 0, 2 * Math.PI)
                    ctx.fill()
                    // The grid: lines 1 wide every 20.
                    for (let y = 0; y < h; y += 20) ctx.fillRect(0, y, w, 1)
                    for (let x = 0; x < w; x += 20) ctx.fillRect(x, 0, 1, h)
                }
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 30
                Rectangle {
                    objectName: "aboutVersion"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: badge.implicitWidth + 28
                    height: badge.implicitHeight + 12
                    radius: height / 2
                    color: view.colors.surface
                    Row {
                        id: badge
                        anchors.centerIn: parent
                        spacing: 6
                        Text { text: "\u2714"; color: view.colors.primary; font: Kit.textTheme.titleMedium }
                        Text {
                            objectName: "aboutVersionText"
                            text: view.st ? view.st.versionText : ""
                            color: view.colors.primary
                            font: Kit.textTheme.titleMedium
                        }
                    }
                    TapHandler { onTapped: view.st.handleTap() }
                }
                Rectangle {
                    objectName: "aboutDesc"
                    width: parent.width
                    height: desc.implicitHeight + 24
                    radius: 12
                    color: Qt.alpha(view.colors.onPrimary, 0.12)
                    Text {
                        id: desc
                        x: 12
                        y: 12
                        width: parent.width - 24
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: appLocalizations.desc
                        color: view.colors.onPrimary
                        font: Kit.textTheme.bodyMedium
                    }
                    TapHandler { onTapped: view.st.handleTap() }
                }
            }
        }

        Row {
            spacing: 12
            Rectangle {
                width: 32; height: 32; radius: 8
                color: Qt.alpha(view.colors.primary, 0.12)
                Text { anchors.centerIn: parent; text: "\u25A6"; color: view.colors.primary; font.pixelSize: 18 }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: appLocalizations.more
                color: view.colors.onSurface
                font: Kit.textTheme.titleMedium
            }
        }

        // The feature card: a tinted card that runs its action when tapped.
        AbstractButton {
            id: card
            objectName: "aboutCheckUpdate"
            width: column.width
            height: 64
            hoverEnabled: true
            onClicked: view.st.checkUpdate()
            background: Rectangle {
                radius: 14
                color: Qt.alpha(view.colors.primary, (Kit.dark ? 0.16 : 0.08) + (card.hovered ? 0.04 : 0))
                border.width: 1
                border.color: Qt.alpha(view.colors.primary, Kit.dark ? 0.3 : 0.2)
            }
            contentItem: Item {
                Rectangle {
                    id: circle
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36; height: 36; radius: 18
                    color: Qt.alpha(view.colors.primary, 0.16)
                    Text { anchors.centerIn: parent; text: "\u21E9"; color: view.colors.primary; font.pixelSize: 18 }
                }
                Text {
                    anchors.left: circle.right
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: appLocalizations.checkUpdate
                    color: view.colors.onSurface
                    font: Kit.textTheme.titleMedium
                }
                Text {
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u203A"
                    color: view.colors.primary
                    font.pixelSize: 24
                }
            }
        }

        Text {
            objectName: "aboutCredits"
            width: column.width
            wrapMode: Text.Wrap
            text: appLocalizations.geoDataCredits
            color: view.colors.onSurfaceVariant
            font: Kit.textTheme.bodySmall
        }
        Item { width: 1; height: 30 }
    }
}
