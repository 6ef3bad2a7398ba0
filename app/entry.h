#pragma once
// The entry point that the host executable calls once its Qt application
// exists. Returns the process exit status.

extern "C" int QuarnAppMain(int argc, char** argv);
