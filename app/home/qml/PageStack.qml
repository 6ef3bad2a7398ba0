// The screens a page navigator holds, above its page: hidden (and letting
// taps through) until something is pushed. Pushes slide in over 500 ms on the
// narrow window and fade in over 200 ms otherwise.
import QtQuick
import QtQuick.Controls

StackView {
    id: stack
    property var navigator: null
    property bool slide: false
    readonly property int duration: slide ? 500 : 200
    readonly property var fastOutSlowIn: [0.4, 0.0, 0.2, 1.0, 1, 1]
    // An empty first item, so that the last screen leaves with its own pop.
    initialItem: Item {}
    readonly property int screens: depth - 1
    visible: screens > 0 || busy
    enabled: screens > 0

    // Plain animations rather than animators: the pushed page's final state is
    // set on the GUI thread even when no frame is being rendered.
    pushEnter: Transition {
        NumberAnimation { property: "x"; from: stack.slide ? stack.width : 0; to: 0; duration: stack.slide ? stack.duration : 0; easing.type: Easing.BezierSpline; easing.bezierCurve: stack.fastOutSlowIn }
        NumberAnimation { property: "opacity"; from: stack.slide ? 1 : 0; to: 1; duration: stack.duration }
    }
    pushExit: Transition { PauseAnimation { duration: stack.duration } }
    popEnter: Transition { PauseAnimation { duration: stack.duration } }
    popExit: Transition {
        NumberAnimation { property: "x"; from: 0; to: stack.slide ? stack.width : 0; duration: stack.slide ? stack.duration : 0; easing.type: Easing.BezierSpline; easing.bezierCurve: stack.fastOutSlowIn }
        NumberAnimation { property: "opacity"; from: 1; to: stack.slide ? 1 : 0; duration: stack.duration }
    }

    Connections {
        target: stack.navigator
        ignoreUnknownSignals: true
        function onPushRequested(page, properties) { stack.push(page, properties) }
        function onPopRequested() { if (stack.depth > 1) stack.pop() }
    }
}
