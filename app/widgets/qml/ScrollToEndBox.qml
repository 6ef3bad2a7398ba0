// Keeps a Flickable at its end while enabled: see ScrollToEndState.
import QtQuick
import Quarn.Kit

ScrollToEndState {
    id: box
    // The Flickable (a ListView) to follow; `dataList` is what it shows.
    signal cancel()
    onCancelled: cancel()
    onMoveRequested: contentY => { move.to = contentY; move.restart() }
    property NumberAnimation move: NumberAnimation {
        target: box.flickable
        property: "contentY"
        duration: 200
        easing.type: Easing.OutCubic
        onFinished: box.moveFinished()
    }
    property Connections userScroll: Connections {
        target: box.flickable
        function onMovementStarted() { box.userScrolled() }
    }
}
