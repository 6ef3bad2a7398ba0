#pragma once
// The entry point that the host executable calls once its Qt application and
// its QML engine exist: runs the app's start-up, shows the root view in the
// engine and runs the event loop. Returns the process exit status.

class QQmlEngine;

extern "C" int QuarnAppMain(int argc, char** argv, QQmlEngine* engine);

/// A call of the host shell on the "window_ext" channel ("taskbarCreated",
/// "shouldTerminate"); safe from any thread, it is handled on the event loop.
extern "C" void QuarnWindowExtCall(const char* method);
