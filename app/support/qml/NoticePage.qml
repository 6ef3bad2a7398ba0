// The notice centre, pushed on the dashboard's navigator: a card per notice
// with its header image, title, date and, expanded, its body; the refresh
// action, the pull and Retry fetch again at most every 2 s.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Profile
import Quarn.Home
import Quarn.HomeKit
import Quarn.SupportKit

Rectangle {
    id: page
    objectName: "noticePage"
    property var navigator: null
    property alias controller: d
    readonly property var colors: Kit.colors
    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property var bodyStyles: d.contentStyles(colors.onSurface, colors.primary, 0,
                                                      Kit.textTheme.titleLarge.pixelSize, Kit.textTheme.titleMedium.pixelSize)
    color: colors.surface
    NoticePageController { id: d }
    Component.onCompleted: d.fetchNotices()
    // A pushed screen takes the taps of the page below it.
    MouseArea { anchors.fill: parent; z: -1 }

    Item {
        id: header
        width: parent.width
        height: 56
        ToolButton {
            id: back
            objectName: "noticeBack"
            visible: page.navigator !== null
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2190"
            font.pixelSize: 20
            onClicked: page.navigator.pop()
        }
        Text {
            anchors.left: back.visible ? back.right : parent.left
            anchors.leftMargin: back.visible ? 4 : 16
            anchors.verticalCenter: parent.verticalCenter
            text: appLocalizations.noticeCenter
            color: page.colors.onSurface
            font: Kit.textTheme.titleLarge
        }
        ToolButton {
            objectName: "noticeRefresh"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            enabled: !d.refreshing
            text: d.refreshing ? "" : "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.refresh
            onClicked: d.fetchNotices()
            Spinner { anchors.centerIn: parent; visible: d.refreshing }
        }
    }

    Item {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        BusyIndicator { anchors.centerIn: parent; visible: d.loading; running: visible }
        Column {
            objectName: "noticeError"
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 12
            visible: !d.loading && d.hasError
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 48; color: page.colors.error }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.loadingFailed; font: Kit.textTheme.titleLarge; color: page.colors.onSurface }
            Text {
                objectName: "noticeErrorText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: d.errorText
                color: page.colors.error
            }
            FilledButton {
                objectName: "noticeRetry"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "\u21BB  " + appLocalizations.retry
                onClicked: d.fetchNotices()
            }
        }
        Column {
            objectName: "noticeEmpty"
            anchors.centerIn: parent
            spacing: 8
            visible: !d.loading && !d.hasError && d.notices.length === 0
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u{1F515}"; font.pixelSize: 48; color: Qt.alpha(page.colors.primary, 0.5) }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.noNotice; font: Kit.textTheme.titleLarge; color: page.colors.onSurface }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.noNoticeDesc; font: Kit.textTheme.bodyMedium; color: Qt.alpha(page.colors.onSurface, 0.6) }
        }
        ListView {
            id: list
            objectName: "noticeList"
            readonly property real side: d.sidePadding(page.windowWidth)
            anchors.fill: parent
            visible: !d.loading && !d.hasError && d.notices.length > 0
            clip: true
            topMargin: 8
            bottomMargin: 8
            model: d.notices
            onDragEnded: if (contentY < -topMargin - 72) d.fetchNotices()
            delegate: NoticeCard {
                x: list.side
                width: list.width - 2 * list.side
                styles: page.bodyStyles
                onToggled: d.toggleExpanded(index)
                onLinkActivated: link => d.openLink(link)
            }
        }
    }
}
