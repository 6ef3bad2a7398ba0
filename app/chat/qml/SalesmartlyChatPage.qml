// The SaleSmartly page: an app bar with a refresh action, the web view under
// its loading cover, or the error view.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Chat

Rectangle {
    id: page
    property SalesmartlyChat model
    readonly property SalesmartlyChat chat: model
    signal back()
    color: "white"

    ChatAppBar {
        id: bar
        width: parent.width
        refreshAction: true
        onBack: page.back()
        onRefresh: page.chat.refresh()
    }
    Item {
        id: body
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        Repeater {
            model: page.chat && page.chat.viewShown ? [page.chat.generation] : []
            delegate: ChatWebView {
                width: body.width
                height: body.height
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
