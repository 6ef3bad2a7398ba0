// The delay slot of a node card: a bolt to start a test, a progress circle
// while it runs, "Timeout" in red, or the value in green or amber. A tap tests
// the node again. The control fades through when it changes.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies.Kit

Item {
    id: slot
    property var delay: undefined
    property int alignment: Qt.AlignRight
    property var colors: Kit.colors
    signal testRequested()

    readonly property var state_: ProxiesKit.delayText(delay)
    readonly property real lineHeight: metrics.height
    implicitWidth: box.implicitWidth
    implicitHeight: lineHeight

    FontMetrics { id: metrics; font: Kit.textTheme.labelSmall }

    FadeThroughBox {
        id: box
        anchors.fill: parent
        alignment: Qt.AlignVCenter | slot.alignment
    }
    // The component first, then the key: the box loads what is set when its key changes.
    function sync() {
        box.sourceComponent = state_.show === "progress" ? progress : state_.show === "bolt" ? bolt : label
        box.key = state_.show + state_.text
    }
    onState_Changed: sync()
    Component.onCompleted: sync()
    Component {
        id: progress
        ProgressArc {
            objectName: "delayProgress"
            width: slot.lineHeight; height: slot.lineHeight
            stroke: slot.colors.primary
        }
    }
    Component {
        id: bolt
        AbstractButton {
            objectName: "delayBolt"
            width: slot.lineHeight + 4; height: slot.lineHeight
            onClicked: slot.testRequested()
            contentItem: Text {
                text: "\u26A1"
                font: Kit.textTheme.labelSmall
                color: slot.colors.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: null
        }
    }
    Component {
        id: label
        AbstractButton {
            objectName: "delayLabel"
            // The state this label was made for: while it fades out, the
            // slot's state is already the next one, which may have no text.
            property var shown: ({ text: "", color: "transparent" })
            Component.onCompleted: shown = slot.state_
            implicitWidth: t.implicitWidth; height: slot.lineHeight
            onClicked: slot.testRequested()
            background: null
            text: shown.text
            contentItem: Text {
                id: t
                text: parent.shown.text
                font: Kit.textTheme.labelSmall
                color: parent.shown.color
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
