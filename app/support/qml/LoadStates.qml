// The load pattern of the support pages: a centred progress indicator while
// loading, the failure's text in the error colour with Retry, or the fixed
// text of an empty list. Hidden once there is something to list.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Profile

Item {
    id: states
    property bool loading
    property bool hasError
    property string errorText
    property bool empty
    property string emptyText
    property var colors: Kit.colors
    signal retry()
    readonly property bool covering: loading || hasError || empty
    visible: covering

    BusyIndicator {
        objectName: "supportLoading"
        anchors.centerIn: parent
        visible: states.loading
        running: visible
    }
    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16
        visible: !states.loading && states.hasError
        Text {
            objectName: "supportError"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: states.errorText
            color: states.colors.error
        }
        FilledButton {
            objectName: "supportRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u21BB  " + appLocalizations.retry
            onClicked: states.retry()
        }
    }
    Text {
        objectName: "supportEmpty"
        anchors.centerIn: parent
        visible: !states.loading && !states.hasError && states.empty
        text: states.emptyText
        color: states.colors.onSurfaceVariant
        font: Kit.textTheme.bodyLarge
    }
}
