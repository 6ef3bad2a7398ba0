// The small progress indicator of busy buttons (20 pixels unless told).
import QtQuick
import QtQuick.Controls

BusyIndicator {
    implicitWidth: 20
    implicitHeight: 20
    padding: 0
    running: visible
}
