// The Crisp page: its error with Retry, a progress indicator until the
// website id is known, then the chat view: a white page with the chat area
// centred, at most 559 wide, the web view under its loading cover, or the
// error view.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Chat

Rectangle {
    id: page
    property CrispPage model
    readonly property CrispChat chat: model ? model.chat : null
    signal back()
    color: "white"

    ChatAppBar {
        id: bar
        width: parent.width
        onBack: page.back()
    }
    Item {
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        Column {
            anchors.centerIn: parent
            visible: page.model && page.model.hasError
            spacing: 16
            Text {
                objectName: "crispPageError"
                anchors.horizontalCenter: parent.horizontalCenter
                text: page.model ? page.model.errorMessage : ""
                color: Kit.colors.error
                horizontalAlignment: Text.AlignHCenter
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                text: appLocalizations.retry
                onClicked: page.model.initCrisp()
            }
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: page.model && !page.model.hasError && !page.chat
        }
        Item {
            id: area
            objectName: "crispChatArea"
            visible: page.chat !== null && !page.model.hasError
            width: Math.min(parent.width, 559)
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            Repeater {
                model: page.chat && page.chat.viewShown ? [page.chat.generation] : []
                delegate: ChatWebView {
                    width: area.width
                    height: area.height
                    chat: page.chat
                }
            }
            Rectangle {
                objectName: "chatLoadingCover"
                anchors.fill: parent
                visible: page.chat !== null && page.chat.loadingCover
                color: "white"
                BusyIndicator { anchors.centerIn: parent }
            }
            ChatErrorView {
                anchors.centerIn: parent
                width: parent.width
                visible: page.chat !== null && !page.chat.viewShown
                message: page.chat ? page.chat.errorMessage : ""
                buttonText: page.chat ? page.chat.retryLabel : ""
                buttonShown: page.chat !== null && page.chat.showRetry
                onRetry: page.chat.retry()
            }
        }
    }
}
