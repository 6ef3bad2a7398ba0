// A chat view's error: the icon, the message (or "加载失败") and, while
// retries are left, the retry button with its count.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Column {
    id: view
    property string message
    property string buttonText
    property bool buttonShown: true
    signal retry()
    spacing: 16
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "\u26A0"
        color: Kit.colors.error
        font.pixelSize: 48
    }
    Text {
        objectName: "chatErrorText"
        width: Math.min(implicitWidth, view.parent ? view.parent.width - 48 : implicitWidth)
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.message !== "" ? view.message : "加载失败"
        color: Kit.colors.error
        font.pixelSize: 15
    }
    Button {
        objectName: "chatRetry"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: view.buttonShown
        text: "\u21BB  " + view.buttonText
        onClicked: view.retry()
    }
}
