// The chat route: the page of the chat that the choice rule opened.
import QtQuick
import Quarn.Chat

Item {
    id: route
    objectName: "chatRoute"
    readonly property ChatPage controller: ChatPage {}

    Loader {
        id: loader
        anchors.fill: parent
        source: route.controller.kind === "crisp" ? "CrispChatPage.qml"
              : route.controller.kind === "chatwoot" ? "ChatwootChatPage.qml"
              : route.controller.kind === "salesmartly" ? "SalesmartlyChatPage.qml" : ""
        onLoaded: item.model = route.controller.page
    }
    Connections {
        target: loader.item
        function onBack() { route.controller.back() }
    }
}
