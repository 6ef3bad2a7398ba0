// Socket set-up shared by the benchmark load drivers (loadgen.c,
// bench-peers-load.c): loopback addresses, the descriptor limit, a clock, and
// one epoll server loop for their echo and sink servers. Header only, so each
// driver stays one `cc -O2` away.
#ifndef LOADLIB_H
#define LOADLIB_H

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static void raise_nofile(void) {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Serves 127.0.0.1:port on one thread: every connection's bytes go to
// `on_data` (which answers -1 to close it) until the peer closes. `ready`, if
// not null, is printed once listening. Returns only when listening fails.
// A non-blocking listening socket on 127.0.0.1:port, or -1 (said on stderr).
static int listen_loopback(int port) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = loopback(port);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 4096) != 0) {
    perror("listen");
    close(ls);
    return -1;
  }
  return ls;
}

static int serve_loopback(int port, char* buf, size_t cap, int (*on_data)(int fd, const char* p, size_t n),
                          const char* ready) {
  int ls = listen_loopback(port);
  if (ls < 0) return 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  if (ready != NULL) {
    printf("%s\n", ready);
    fflush(stdout);
  }
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      for (;;) {
        ssize_t r = recv(fd, buf, cap, 0);
        if (r > 0 && on_data(fd, buf, (size_t)r) == 0) continue;
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        close(fd);  // end, failure or refusal: closing also removes it from epoll
        break;
      }
    }
  }
}

#endif
