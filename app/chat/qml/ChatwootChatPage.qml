// The Chatwoot page: the chat view (the web view, always, under a white
// cover with "正在加载客服..." while loading, and the error column over it),
// or the page's own error view, whose Retry makes a fresh chat view.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Chat

Rectangle {
    id: page
    property ChatwootPage model
    readonly property ChatwootChat chat: model ? model.chat : null
    signal back()
    color: "white"

    ChatAppBar {
        id: bar
        width: parent.width
        onBack: page.back()
    }
    Item {
        id: body
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        Column {
            anchors.centerIn: parent
            width: parent.width
            visible: page.model !== null && page.model.hasError
            spacing: 16
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "\u26A0"
                color: Kit.colors.error
                font.pixelSize: 48
            }
            Text {
                objectName: "chatwootPageError"
                width: Math.min(implicitWidth, parent.width - 48)
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.model ? page.model.errorMessage : ""
                color: Kit.colors.error
            }
            Button {
                objectName: "chatwootPageRetry"
                anchors.horizontalCenter: parent.horizontalCenter
                text: appLocalizations.retry
                onClicked: page.model.retry()
            }
        }
        Repeater {
            model: page.chat ? [page.chat] : []
            delegate: ChatWebView {
                width: body.width
                height: body.height
                chat: page.chat
            }
        }
        Rectangle {
            objectName: "chatLoadingCover"
            anchors.fill: parent
            visible: page.chat !== null && page.chat.loading
            color: "white"
            Column {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "正在加载客服..."
                    color: Kit.colors.onSurfaceVariant
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            visible: page.chat !== null && page.chat.errorShown
            color: "white"
            ChatErrorView {
                anchors.centerIn: parent
                width: parent.width
                message: page.chat ? page.chat.errorMessage : ""
                buttonText: page.chat ? page.chat.retryLabel : ""
                buttonShown: page.chat !== null && page.chat.showRetry
                onRetry: page.chat.retry()
            }
        }
    }
}
