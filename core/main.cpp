// QuarnCore: the proxy engine. Started by the app with one argument, the
// address of the app's socket (a unix-socket path, or a TCP port on
// 127.0.0.1), and driven over that connection until it ends.

#include <cstdio>

#include "core/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  return core::ServeApp(argv[1]);
}
