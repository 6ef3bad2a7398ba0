import QtQuick
SwitchBox { duration: 300; fromScale: 0.4; inCurve: Easing.InBack; outCurve: Easing.OutBack }
