// One plan's card: the header band in the card's colour with the name and
// first price, the traffic and device facts, the description (feature lines
// or HTML, links open outside the app) and the Buy button.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: card
    property var plan: ({})
    property var colors
    property bool compact: true
    property bool busy: false
    signal buy()
    objectName: "planCard_" + (card.plan.id !== undefined ? card.plan.id : "")
    radius: 16
    color: colors.surfaceContainerLow !== undefined ? colors.surfaceContainerLow : colors.surface
    border.color: Qt.alpha(card.plan.color || "#888", 0.35)
    layer.enabled: true

    Column {
        anchors.fill: parent
        spacing: 10
        Rectangle {
            width: parent.width
            height: 64
            radius: 16
            color: card.plan.color || "#303F9F"
            Rectangle { width: parent.width; height: 16; anchors.bottom: parent.bottom; color: parent.color }
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - priceColumn.width - 40
                elide: Text.ElideRight
                text: card.plan.name || ""
                color: "white"
                font.bold: true
                font.pixelSize: 17
            }
            Column {
                id: priceColumn
                objectName: "planPrice"
                visible: card.plan.hasPrice === true
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                Text { anchors.right: parent.right; text: card.plan.priceText || ""; color: "white"; font.bold: true; font.pixelSize: 20 }
                Text { anchors.right: parent.right; text: card.plan.periodLabel || ""; color: "white"; font.pixelSize: 11 }
            }
        }
        Row {
            x: 12
            width: parent.width - 24
            spacing: 12
            Repeater {
                model: [
                    { icon: "\u21C5", label: "trafficLimit", value: card.plan.traffic },
                    { icon: "\u25A3", label: "deviceLimit", value: card.plan.devices }
                ]
                delegate: Row {
                    required property var modelData
                    width: (card.width - 36) / 2
                    spacing: 8
                    Rectangle {
                        width: 32; height: 32; radius: 8
                        color: Qt.alpha(card.plan.color || "#888", 0.15)
                        Text { anchors.centerIn: parent; text: modelData.icon; color: card.plan.color || "#888" }
                    }
                    Column {
                        width: parent.width - 40
                        Text { text: appLocalizations.texts.lookup(modelData.label); color: card.colors.onSurfaceVariant; font.pixelSize: 11 }
                        Text { width: parent.width; elide: Text.ElideRight; text: modelData.value || ""; color: card.colors.onSurface; font.bold: true }
                    }
                }
            }
        }
        Rectangle {
            objectName: "planContent"
            x: 12
            width: parent.width - 24
            height: 130
            radius: 10
            visible: card.plan.contentKind !== ""
            color: Qt.alpha(card.colors.onSurface, 0.04)
            Column {
                id: box
                anchors.fill: parent
                anchors.margins: 10
                spacing: 4
                Text { text: appLocalizations.texts.lookup("planContent"); color: card.colors.onSurface; font.bold: true; font.pixelSize: 12 }
                Repeater {
                    model: card.plan.contentKind === "features" ? card.plan.features.slice(0, 3) : []
                    delegate: Row {
                        required property var modelData
                        spacing: 6
                        Text { text: modelData.support ? "\u2714" : "\u2298"; color: modelData.support ? card.colors.primary : card.colors.error }
                        Text { width: box.width - 24; elide: Text.ElideRight; text: modelData.text; color: card.colors.onSurfaceVariant; font.pixelSize: card.compact ? 13 : 14 }
                    }
                }
                Flickable {
                    visible: card.plan.contentKind === "html"
                    width: box.width
                    height: box.height - 24
                    contentHeight: html.height
                    clip: true
                    Text {
                        id: html
                        objectName: "planHtml"
                        width: parent.width
                        wrapMode: Text.Wrap
                        textFormat: Text.RichText
                        lineHeight: 1.2
                        color: card.colors.onSurfaceVariant
                        font.pixelSize: card.compact ? 13 : 14
                        // Rich text takes the links' colour and the blocks'
                        // margins from its style sheet alone (the rich text
                        // defaults put 12 px between paragraphs and lists).
                        readonly property string styleSheet: "<style>"
                            + "p{margin-top:0px;margin-bottom:2px;}"
                            + "ul{margin-top:2px;margin-bottom:2px;margin-left:6px;}"
                            + "li{margin-top:0px;margin-bottom:1px;}"
                            + "strong{font-weight:bold;color:" + card.colors.primary + ";}"
                            + "a{color:" + card.colors.primary + ";text-decoration:underline;}"
                            + "</style>"
                        text: card.plan.contentKind === "html" ? styleSheet + card.plan.html : ""
                        onLinkActivated: link => { if (link.length > 0) Qt.openUrlExternally(link) }
                    }
                }
            }
        }
        Item { width: 1; height: 60; visible: card.plan.contentKind === "" }
    }
    Button {
        objectName: "planBuy"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: 42
        enabled: !card.busy
        background: Rectangle { radius: 10; color: card.plan.color || "#303F9F"; opacity: card.busy ? 0.6 : 1 }
        contentItem: Item {
            BusyIndicator { anchors.centerIn: parent; width: 22; height: 22; visible: card.busy; running: visible }
            Text { anchors.centerIn: parent; visible: !card.busy; text: appLocalizations.texts.lookup("buy"); color: "white"; font.bold: true }
        }
        onClicked: card.buy()
    }
}
