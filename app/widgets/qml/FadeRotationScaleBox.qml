import QtQuick
SwitchBox { duration: 300; fromScale: 0; fromOpacity: 0.6; fromTurns: -0.2; inCurve: Easing.OutBack; outCurve: Easing.InBack }
