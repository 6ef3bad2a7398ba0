// Load for the proxy benchmarks, on 127.0.0.1 only, so that the driver is not
// the limit of what it measures. The scripts compile it with `cc -O2`.
//
//   loadgen sink PORT
//       Drains every connection to PORT (one thread, epoll). Prints "ready".
//   loadgen bulk PROXY DEST SECONDS
//       One SOCKS5 CONNECT through PROXY to DEST, then sends for SECONDS and
//       prints the rate in MB/s.
//   loadgen slow PROXY N handshake|tunnel [DEST]
//       N slow clients. "handshake" clients dribble a SOCKS5 handshake one
//       byte a second that would take minutes to finish, and reopen when the
//       proxy closes them; "tunnel" clients open a SOCKS5 CONNECT to DEST and
//       then send one byte a second through it. Prints "ready N" once all are
//       open and runs until its standard input closes.

#include "loadlib.h"

#include <netinet/tcp.h>
#include <poll.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = loopback(port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int read_full(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

// A SOCKS5 CONNECT to 127.0.0.1:dest through the proxy; the socket or -1.
static int socks_connect(int proxy, int dest) {
  int fd = dial(proxy);
  if (fd < 0) return -1;
  const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(dest >> 8), (unsigned char)dest};
  unsigned char reply[10];
  if (send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) != 3 || read_full(fd, reply, 2) != 0 || reply[1] != 0) goto fail;
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req || read_full(fd, reply, 10) != 0 ||
      reply[1] != 0)
    goto fail;
  return fd;
fail:
  close(fd);
  return -1;
}

static int drain(int fd, const char* p, size_t n) {
  (void)fd, (void)p, (void)n;
  return 0;
}

_Noreturn static void sink(int port) {
  static char buf[1 << 20];
  serve_loopback(port, buf, sizeof buf, drain, "ready");
  exit(1);
}

static int bulk(int proxy, int dest, double seconds) {
  int fd = socks_connect(proxy, dest);
  if (fd < 0) die("bulk connect");
  static char buf[1 << 20];
  long long sent = 0;
  double t0 = now(), t = t0;
  while (t - t0 < seconds) {
    ssize_t w = send(fd, buf, sizeof buf, MSG_NOSIGNAL);
    if (w <= 0) die("bulk send");
    sent += w;
    t = now();
  }
  printf("%.1f\n", (double)sent / (t - t0) / 1e6);
  close(fd);
  return 0;
}

// A handshake that never finishes within the proxy's handshake time-out: the
// greeting, then a domain request whose 255-byte name comes a byte a second.
static const unsigned char kDribble[] = {5, 1, 0, 5, 1, 0, 3, 255};

struct slow {
  int fd;
  int step;
};

static int slow_open(struct slow* s, int proxy, int tunnel, int dest) {
  s->step = 0;
  s->fd = tunnel ? socks_connect(proxy, dest) : dial(proxy);
  return s->fd;
}

static int slow(int proxy, int n, int tunnel, int dest) {
  struct slow* all = calloc((size_t)n, sizeof *all);
  int open = 0;
  for (int i = 0; i < n; ++i) open += slow_open(&all[i], proxy, tunnel, dest) >= 0;
  printf("ready %d\n", open);
  fflush(stdout);
  long reopened = 0;
  char scratch[4096];
  for (;;) {
    double tick = now();
    for (int i = 0; i < n; ++i) {
      struct slow* s = &all[i];
      if (s->fd >= 0) {
        ssize_t r;
        while ((r = recv(s->fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          close(s->fd);
          s->fd = -1;
        }
      }
      if (s->fd < 0) {
        if (slow_open(s, proxy, tunnel, dest) < 0) continue;
        ++reopened;
      }
      unsigned char b = tunnel ? 'x' : (s->step < (int)sizeof kDribble ? kDribble[s->step] : 'a');
      if (send(s->fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s->step;
    }
    int wait_ms = (int)((tick + 1.0 - now()) * 1000);
    struct pollfd in = {.fd = 0, .events = POLLIN};
    if (poll(&in, 1, wait_ms > 0 ? wait_ms : 0) > 0) {
      if (read(0, scratch, sizeof scratch) <= 0) break;
    }
  }
  fprintf(stderr, "slow: %ld reopened\n", reopened);
  return 0;
}

int main(int argc, char** argv) {
  raise_nofile();
  if (argc == 3 && strcmp(argv[1], "sink") == 0) sink(atoi(argv[2]));
  if (argc == 5 && strcmp(argv[1], "bulk") == 0) return bulk(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
  if (argc >= 5 && strcmp(argv[1], "slow") == 0) {
    int tunnel = strcmp(argv[4], "tunnel") == 0;
    return slow(atoi(argv[2]), atoi(argv[3]), tunnel, argc > 5 ? atoi(argv[5]) : 0);
  }
  fprintf(stderr,
          "usage: loadgen sink PORT | bulk PROXY DEST SECONDS | slow PROXY N handshake|tunnel [DEST]\n");
  return 2;
}
