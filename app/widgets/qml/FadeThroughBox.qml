import QtQuick
SwitchBox { duration: 300 }
