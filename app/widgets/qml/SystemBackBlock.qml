// While shown, the app ignores the system back action: set the frame after
// it appears, cleared the frame after it goes.
import QtQuick
import Quarn.Kit

Item {
    Component.onCompleted: Qt.callLater(Kit.backBlock)
    Component.onDestruction: Kit.unBackBlock()
}
