// The screens a page navigator holds, above its page: hidden (and letting
// taps through) until something is pushed. Pushes run the app's page
// transition: a slide over 500 ms on the narrow window, with the page below
// (`below`, outside the stack, for the first screen) drifting a third to the
// left, and a fade over 200 ms otherwise.
import QtQuick
import QtQuick.Controls
import Quarn.Widgets

StackView {
    id: stack
    property var navigator: null
    property bool slide: false
    // How far the page below the first screen is moved now (x, negative).
    readonly property real belowOffset: !slide ? 0 : outerMoving ? motion.belowX : screens > 0 ? -width / 3 : 0
    // Whether the running transition uncovers or covers the page below the stack.
    property bool outerMoving: false
    // An empty first item, so that the last screen leaves with its own pop.
    initialItem: Item {}
    readonly property int screens: depth - 1
    visible: screens > 0 || busy
    enabled: screens > 0
    onBusyChanged: if (!busy) outerMoving = false

    CommonPageTransition {
        id: motion
        objectName: "pageTransition"
        slide: stack.slide
        width: stack.width
        height: stack.height
        z: 1
    }
    pushEnter: motion.pushEnter
    pushExit: motion.pushExit
    popEnter: motion.popEnter
    popExit: motion.popExit

    Connections {
        target: stack.navigator
        ignoreUnknownSignals: true
        function onPushRequested(page, properties) {
            stack.outerMoving = stack.depth === 1
            stack.push(page, properties)
        }
        function onPopRequested() {
            if (stack.depth <= 1) return
            stack.outerMoving = stack.depth === 2
            stack.pop()
        }
    }
}
