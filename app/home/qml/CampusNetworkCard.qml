// The campus-network card: its title with a school mark and a switch at the
// bottom right showing whether the mode is on; turning it on asks first (the
// note in bold red); a progress dialog shows each step.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonCard {
    id: card
    property var model: null
    property var colors: Kit.colors
    readonly property alias confirmDialog: confirm
    // Enabled for the switch; a tap on the card itself does nothing.
    pressable: true
    info: ({ label: appLocalizations.texts.lookup("campusNetworkMode"), icon: "\u{1F3EB}" })

    Switch {
        id: toggle
        objectName: "campusSwitch"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 8
        checked: card.model ? card.model.enabled : false
        onToggled: {
            const on = checked
            checked = Qt.binding(() => card.model ? card.model.enabled : false)
            if (card.model) card.model.toggle(on)
        }
    }
    // The model counts the cards shown: it shows its dialogs only while one is.
    property var reported: null
    function report() {
        if (reported) reported.cardShown(false)
        reported = model
        if (model) model.cardShown(true)
    }
    onModelChanged: report()
    Component.onCompleted: report()
    Component.onDestruction: if (reported) reported.cardShown(false)
    Connections {
        target: card.model
        ignoreUnknownSignals: true
        function onConfirmRequested() { confirm.open() }
    }
    CommonDialog {
        id: confirm
        objectName: "campusConfirm"
        parent: Overlay.overlay
        title: appLocalizations.texts.lookup("campusNetworkMode")
        Text {
            x: 12
            width: confirm.box.width - 24
            wrapMode: Text.Wrap
            text: appLocalizations.texts.lookup("campusNetworkNote")
            color: "red"
            font.bold: true
        }
        actions: [
            Button { objectName: "campusCancel"; flat: true; text: appLocalizations.texts.lookup("cancel"); onClicked: confirm.closeWith(false) },
            Button { objectName: "campusYes"; flat: true; text: appLocalizations.texts.lookup("confirm"); onClicked: confirm.closeWith(true) }
        ]
        onClosed: if (card.model) card.model.answerConfirm(closedValue === true)
    }
    Popup {
        objectName: "campusProgress"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: card.model !== null && card.model.progress.length > 0
        anchors.centerIn: parent
        padding: 24
        background: Rectangle { radius: 16; color: card.colors.surfaceContainerHigh }
        contentItem: Row {
            spacing: 16
            CircularProgress { width: 28; height: 28; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "campusProgressText"
                anchors.verticalCenter: parent.verticalCenter
                text: card.model ? card.model.progress : ""
                color: card.colors.onSurface
            }
        }
    }
}
