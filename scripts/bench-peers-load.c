// Load for scripts/bench-peers.sh: SOCKS5 clients and the echo server they
// reach, in one small epoll program, so that the client side costs little
// next to the proxy being measured. Everything is on 127.0.0.1.
//
//   bench-peers-load echo <port>
//       echoes every connection's bytes back until it closes.
//   bench-peers-load setups <proxy-port> <echo-port> <concurrency> <seconds>
//       SOCKS5 set-ups, <concurrency> at a time: greeting, CONNECT to the echo
//       server, a 32-byte request and its echo, close. Prints
//       "<completed> <failed>".
//   bench-peers-load short <proxy-port> <web-port> <threads> <seconds>
//       short transactions as a browser makes them, <threads> at a time (one
//       blocking client thread each): connect, SOCKS5 greeting, CONNECT to
//       the web server, "GET /small HTTP/1.0", read the answer to its end
//       (the server closes), close. Prints "<completed> <failed>".
//   bench-peers-load hold <proxy-port> <echo-port> <count>
//       opens <count> SOCKS5 connections to the echo server, each with its
//       handshake and one 1-byte exchange done, prints "held <n> <failed>",
//       holds them until a line arrives on standard input, closes them all
//       and prints "closed".
//   bench-peers-load floor <port>
//       a minimal SOCKS5 CONNECT relay (no authentication, IPv4 addresses):
//       one thread, epoll, and only the system calls the exchange needs, with
//       no log. What it spends per set-up is the kernel's share of any proxy
//       on this machine, the floor beneath the engine's and microsocks' cost.
//   bench-peers-load floor2 <port> <log-file>
//       the floor with the socket work the engine does for each connection,
//       on two threads (one listener each, SO_REUSEPORT, like the engine's
//       I/O threads): sockets registered once, edge-triggered; keep-alive
//       (15 s idle and interval, 9 probes) and no-delay on the dialed socket;
//       its local end asked for after connect; an end of stream passed on as
//       a half-close, both closed after the second; one log line written
//       per connection. The kernel's share of a proxy that behaves as the
//       engine does on these cores.
//   bench-peers-load udp <streams> <length> <seconds> [<proxy-port>]
//       <streams> flows of <length>-byte datagrams at an unlimited rate, each
//       from its own socket to its own counting sink, straight or (with
//       <proxy-port>) through a SOCKS5 UDP association of its own. Prints
//       "<sent> <received> <seconds>", summed over the streams.
#include "loadlib.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>

// Requests are small: one write takes them whole.
static int echo_back(int fd, const char* p, size_t n) { return write(fd, p, n) == (ssize_t)n ? 0 : -1; }

static int serve_echo(int port) {
  static char buf[4096];
  return serve_loopback(port, buf, sizeof buf, echo_back, NULL);
}

// One client connection's progress through the SOCKS5 exchange.
enum { CONNECTING, GREETED, REQUESTED, EXCHANGING, DONE };
struct slot {
  int fd;
  int state;
  int got;   // bytes of the current answer read so far
  int want;  // bytes the current answer has
};

static int g_proxy, g_echo, g_payload;
static int g_ep;

static void arm(struct slot* s, unsigned events, int op) {
  struct epoll_event ev = {.events = events, .data.ptr = s};
  epoll_ctl(g_ep, op, s->fd, &ev);
}

static int start(struct slot* s) {
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return -1;
  int on = 1;
  setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct sockaddr_in a = loopback(g_proxy);
  if (connect(s->fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
    close(s->fd);
    s->fd = -1;
    return -1;
  }
  s->state = CONNECTING;
  arm(s, EPOLLOUT, EPOLL_CTL_ADD);
  return 0;
}

static int send_all(int fd, const void* p, size_t n) { return write(fd, p, n) == (ssize_t)n ? 0 : -1; }

// Moves a slot on after an event; -1 when it failed, 1 when it is done.
static int step(struct slot* s) {
  unsigned char buf[64];
  if (s->state == CONNECTING) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || send_all(s->fd, "\x05\x01\x00", 3) != 0) return -1;
    s->state = GREETED;
    s->got = 0;
    s->want = 2;
    arm(s, EPOLLIN, EPOLL_CTL_MOD);
    return 0;
  }
  ssize_t r = read(s->fd, buf, (size_t)(s->want - s->got));
  if (r < 0 && errno == EAGAIN) return 0;
  if (r <= 0) return -1;
  s->got += (int)r;
  if (s->got < s->want) return 0;
  s->got = 0;
  if (s->state == GREETED) {
    unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(g_echo >> 8), (unsigned char)g_echo};
    if (buf[0] != 5 || buf[1] != 0 || send_all(s->fd, req, sizeof req) != 0) return -1;
    s->state = REQUESTED;
    s->want = 10;
    return 0;
  }
  if (s->state == REQUESTED) {
    static const char payload[64] = "GET / short request of a client\n";
    if (buf[1] != 0 || send_all(s->fd, payload, (size_t)g_payload) != 0) return -1;
    s->state = EXCHANGING;
    s->want = g_payload;
    return 0;
  }
  s->state = DONE;
  return 1;
}

static int run_setups(int concurrency, double seconds) {
  struct slot* slots = calloc((size_t)concurrency, sizeof *slots);
  long done = 0, failed = 0;
  for (int i = 0; i < concurrency; i++)
    if (start(&slots[i]) != 0) failed++;
  const double end = now() + seconds;
  struct epoll_event evs[512];
  while (now() < end) {
    int n = epoll_wait(g_ep, evs, 512, 100);
    for (int i = 0; i < n; i++) {
      struct slot* s = evs[i].data.ptr;
      int st = step(s);
      if (st == 0) continue;
      if (st > 0) done++; else failed++;
      close(s->fd);
      while (start(s) != 0) failed++;
    }
  }
  printf("%ld %ld\n", done, failed);
  return 0;
}

static int run_hold(int count) {
  struct slot* slots = calloc((size_t)count, sizeof *slots);
  const int window = 256;  // set-ups in flight at a time
  int started = 0, settled = 0, held = 0, failed = 0;
  struct epoll_event evs[512];
  while (settled < count) {
    while (started < count && started - settled < window) {
      if (start(&slots[started]) != 0) {
        failed++;
        settled++;
      }
      started++;
    }
    int n = epoll_wait(g_ep, evs, 512, 10000);
    if (n <= 0) break;
    for (int i = 0; i < n; i++) {
      struct slot* s = evs[i].data.ptr;
      int st = step(s);
      if (st == 0) continue;
      settled++;
      epoll_ctl(g_ep, EPOLL_CTL_DEL, s->fd, NULL);
      if (st > 0) {
        held++;
      } else {
        failed++;
        close(s->fd);
        s->fd = -1;
      }
    }
  }
  printf("held %d %d\n", held, failed + (count - settled));
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) {
  }
  for (int i = 0; i < started; i++)
    if (slots[i].fd >= 0 && slots[i].state == DONE) close(slots[i].fd);
  printf("closed\n");
  fflush(stdout);
  return 0;
}

// The floor relay: each client connection and its upstream are two ends of
// one record; an end is what epoll hands back.
struct relay;
struct end {
  struct relay* r;
  int upstream;
};
struct relay {
  int client, target, state;  // GREET, ASK, DIAL, PASS, GONE
  struct end c, t;
  struct relay* next_gone;
};
enum { GREET, ASK, DIAL, PASS, GONE };

// Relays dropped during one batch of events: the batch may still hold events
// of their other end, so they are freed only once it is done.
static struct relay* g_gone;

static void watch(int fd, struct end* e, unsigned events, int op) {
  struct epoll_event ev = {.events = events, .data.ptr = e};
  epoll_ctl(g_ep, op, fd, &ev);
}

static void drop(struct relay* r) {
  close(r->client);
  if (r->target >= 0) close(r->target);
  r->state = GONE;
  r->next_gone = g_gone;
  g_gone = r;
}

// The IPv4 destination of the SOCKS5 CONNECT request in the `n` bytes of
// `buf` into `to`: 0, or -1 when they are no such request.
static int connect_request(const char* buf, ssize_t n, struct sockaddr_in* to) {
  if (n < 10 || buf[1] != 1 || buf[3] != 1) return -1;
  *to = (struct sockaddr_in){.sin_family = AF_INET};
  memcpy(&to->sin_addr, buf + 4, 4);
  memcpy(&to->sin_port, buf + 8, 2);
  return 0;
}

// One step of a relay whose end `e` is ready.
static void relay_step(struct end* e, char* buf, size_t cap) {
  struct relay* r = e->r;
  if (r->state == GONE) return;
  if (r->state == DIAL) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(r->target, SOL_SOCKET, SO_ERROR, &err, &len);
    static const char ok[10] = {5, 0, 0, 1};
    if (err != 0 || write(r->client, ok, sizeof ok) != sizeof ok) {
      drop(r);
      return;
    }
    r->state = PASS;
    watch(r->target, &r->t, EPOLLIN, EPOLL_CTL_MOD);
    watch(r->client, &r->c, EPOLLIN, EPOLL_CTL_MOD);
    return;
  }
  const int from = e->upstream ? r->target : r->client;
  ssize_t n = read(from, buf, cap);
  if (n <= 0) {
    drop(r);
    return;
  }
  if (r->state == GREET) {
    if (n < 3 || buf[0] != 5 || write(r->client, "\x05\x00", 2) != 2) {
      drop(r);
      return;
    }
    r->state = ASK;
  } else if (r->state == ASK) {
    struct sockaddr_in to;
    if (connect_request(buf, n, &to) != 0) {
      drop(r);
      return;
    }
    r->target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (r->target < 0) {
      drop(r);
      return;
    }
    if (connect(r->target, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) {
      drop(r);
      return;
    }
    r->state = DIAL;
    watch(r->client, &r->c, 0, EPOLL_CTL_MOD);  // quiet until the dial ends
    watch(r->target, &r->t, EPOLLOUT, EPOLL_CTL_ADD);
  } else {
    const int to = e->upstream ? r->client : r->target;
    if (write(to, buf, (size_t)n) != n) {
      drop(r);
      return;
    }
  }
}

static int run_floor(int port) {
  int ls = listen_loopback(port);
  if (ls < 0) return 1;
  struct end listener = {NULL, 0};
  watch(ls, &listener, EPOLLIN, EPOLL_CTL_ADD);
  static char buf[16384];
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(g_ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      struct end* e = evs[i].data.ptr;
      if (e != &listener) {
        relay_step(e, buf, sizeof buf);
        continue;
      }
      int c;
      while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        struct relay* r = calloc(1, sizeof *r);
        *r = (struct relay){.client = c, .target = -1, .state = GREET, .c = {r, 0}, .t = {r, 1}};
        watch(c, &r->c, EPOLLIN, EPOLL_CTL_ADD);
      }
    }
    while (g_gone != NULL) {
      struct relay* r = g_gone;
      g_gone = r->next_gone;
      free(r);
    }
  }
}

// The two-thread floor. Each thread has its own listener and epoll set; a
// connection stays on the thread that accepted it.
struct relay2;
struct end2 {
  struct relay2* r;
  int upstream;
};
struct relay2 {
  int client, target, state, ends;  // state: GREET, ASK, DIAL, PASS, GONE
  struct end2 c, t;
  struct relay2* next_gone;
};
struct floor2 {
  int ep, port, log;
  struct relay2* gone;
};

static void watch2(struct floor2* f, int fd, struct end2* e, unsigned events) {
  struct epoll_event ev = {.events = events | EPOLLET, .data.ptr = e};
  epoll_ctl(f->ep, EPOLL_CTL_ADD, fd, &ev);
}

static void drop2(struct floor2* f, struct relay2* r) {
  close(r->client);
  if (r->target >= 0) close(r->target);
  r->state = GONE;
  r->next_gone = f->gone;
  f->gone = r;
}

static void set_int(int fd, int level, int name, int v) { setsockopt(fd, level, name, &v, sizeof v); }

// Reads what end `e` has until it would block, and acts on it.
static void relay2_step(struct floor2* f, struct end2* e, char* buf, size_t cap) {
  struct relay2* r = e->r;
  if (r->state == DIAL) {
    if (!e->upstream) return;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(r->target, SOL_SOCKET, SO_ERROR, &err, &len);
    static const char ok[10] = {5, 0, 0, 1};
    char line[160];
    const int n = snprintf(line, sizeof line, "level=info msg=\"[TCP] fd %d --> fd %d match Match using DIRECT\"\n",
                           r->client, r->target);
    if (err != 0 || write(r->client, ok, sizeof ok) != sizeof ok || write(f->log, line, (size_t)n) < 0) {
      drop2(f, r);
      return;
    }
    r->state = PASS;
    // What the client sent while the dial went on came with an edge of its own.
    relay2_step(f, &r->c, buf, cap);
  }
  while (r->state != GONE && r->state != DIAL) {
    const int from = e->upstream ? r->target : r->client;
    const ssize_t n = read(from, buf, cap);
    if (n < 0 && errno == EAGAIN) return;
    if (n == 0 && r->state == PASS) {
      if (++r->ends == 2) {
        drop2(f, r);
        return;
      }
      shutdown(e->upstream ? r->client : r->target, SHUT_WR);
      return;
    }
    if (n <= 0) {
      drop2(f, r);
      return;
    }
    if (r->state == GREET) {
      if (n < 3 || buf[0] != 5 || write(r->client, "\x05\x00", 2) != 2) {
        drop2(f, r);
        return;
      }
      r->state = ASK;
    } else if (r->state == ASK) {
      struct sockaddr_in to;
      if (connect_request(buf, n, &to) != 0) {
        drop2(f, r);
        return;
      }
      r->target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (r->target < 0) {
        drop2(f, r);
        return;
      }
      set_int(r->target, SOL_SOCKET, SO_KEEPALIVE, 1);
      set_int(r->target, IPPROTO_TCP, TCP_KEEPIDLE, 15);
      set_int(r->target, IPPROTO_TCP, TCP_KEEPINTVL, 15);
      set_int(r->target, IPPROTO_TCP, TCP_KEEPCNT, 9);
      set_int(r->target, IPPROTO_TCP, TCP_NODELAY, 1);
      if (connect(r->target, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) {
        drop2(f, r);
        return;
      }
      struct sockaddr_in local;
      socklen_t ll = sizeof local;
      getsockname(r->target, (struct sockaddr*)&local, &ll);
      r->state = DIAL;
      watch2(f, r->target, &r->t, EPOLLIN | EPOLLOUT);
    } else if (write(e->upstream ? r->client : r->target, buf, (size_t)n) != n) {
      drop2(f, r);
      return;
    }
  }
}

static void* floor2_thread(void* arg) {
  struct floor2* f = arg;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Accepted sockets take keep-alive from the listener, as the engine's do.
  set_int(ls, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(ls, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set_int(ls, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  struct sockaddr_in a = loopback(f->port);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  f->ep = epoll_create1(EPOLL_CLOEXEC);
  struct end2 listener = {NULL, 0};
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = &listener};
  epoll_ctl(f->ep, EPOLL_CTL_ADD, ls, &lev);
  static __thread char buf[16384];
  struct epoll_event evs[256];
  for (;;) {
    const int n = epoll_wait(f->ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      struct end2* e = evs[i].data.ptr;
      if (e != &listener) {
        if (e->r->state != GONE) relay2_step(f, e, buf, sizeof buf);
        continue;
      }
      int c;
      while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        struct relay2* r = calloc(1, sizeof *r);
        *r = (struct relay2){.client = c, .target = -1, .state = GREET, .c = {r, 0}, .t = {r, 1}};
        watch2(f, c, &r->c, EPOLLIN);
        relay2_step(f, &r->c, buf, sizeof buf);
      }
    }
    while (f->gone != NULL) {
      struct relay2* r = f->gone;
      f->gone = r->next_gone;
      free(r);
    }
  }
  return NULL;
}

static int run_floor2(int port, const char* log_path) {
  static struct floor2 f[2];
  const int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    perror(log_path);
    return 1;
  }
  for (int i = 0; i < 2; i++) f[i] = (struct floor2){.port = port, .log = log};
  pthread_t other;
  pthread_create(&other, NULL, floor2_thread, &f[1]);
  floor2_thread(&f[0]);
  return 0;
}

// One short transaction through the proxy on `proxy` to the web server on
// `web`: 0 when the whole answer came back, -1 otherwise.
static int short_transaction(int proxy, int web) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, ok = -1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct sockaddr_in a = loopback(proxy);
  unsigned char r[16];
  const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(web >> 8), (unsigned char)web};
  static const char get[] = "GET /small HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0 && write(fd, "\x05\x01\x00", 3) == 3 &&
      recv(fd, r, 2, MSG_WAITALL) == 2 && r[0] == 5 && r[1] == 0 && write(fd, req, sizeof req) == sizeof req &&
      recv(fd, r, 10, MSG_WAITALL) == 10 && r[1] == 0 && write(fd, get, sizeof get - 1) == sizeof get - 1) {
    char buf[4096];
    long got = 0;
    ssize_t n;
    int status = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (got == 0) status = n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
      got += n;
    }
    if (n == 0 && status) ok = 0;
  }
  close(fd);
  return ok;
}

struct short_client {
  int proxy, web;
  double end;
  long done, failed;
};

static void* short_thread(void* arg) {
  struct short_client* c = arg;
  while (now() < c->end) {
    if (short_transaction(c->proxy, c->web) == 0) c->done++; else c->failed++;
  }
  return NULL;
}

static int run_short(int proxy, int web, int threads, double seconds) {
  if (threads > 64) threads = 64;
  struct short_client clients[64];
  pthread_t tids[64];
  const double end = now() + seconds;
  for (int i = 0; i < threads; i++) {
    clients[i] = (struct short_client){.proxy = proxy, .web = web, .end = end};
    pthread_create(&tids[i], NULL, short_thread, &clients[i]);
  }
  long done = 0, failed = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(tids[i], NULL);
    done += clients[i].done;
    failed += clients[i].failed;
  }
  printf("%ld %ld\n", done, failed);
  return 0;
}

struct flow {
  int sink, out, ctl;
  int len;
  double seconds;
  int header;  // bytes of SOCKS5 header before the payload
  long sent, received;
  volatile int sending;
};

static void* flow_sink(void* arg) {
  struct flow* f = arg;
  char buf[65536];
  struct timeval quiet = {0, 300000};
  setsockopt(f->sink, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  for (;;) {
    ssize_t n = recv(f->sink, buf, sizeof buf, 0);
    if (n >= 0) {
      f->received++;
      continue;
    }
    if (errno == EINTR) continue;
    if (!f->sending) return NULL;  // quiet after the sender stopped: done
  }
}

static void* flow_send(void* arg) {
  struct flow* f = arg;
  static char zero[65536];
  char* buf = malloc((size_t)f->header + (size_t)f->len);
  struct sockaddr_in sink;
  socklen_t sl = sizeof sink;
  getsockname(f->sink, (struct sockaddr*)&sink, &sl);
  if (f->header) {  // RSV RSV FRAG ATYP=IPv4 address port
    unsigned char h[10] = {0, 0, 0, 1};
    memcpy(h + 4, &sink.sin_addr, 4);
    memcpy(h + 8, &sink.sin_port, 2);
    memcpy(buf, h, 10);
  }
  memcpy(buf + f->header, zero, (size_t)f->len);
  double end = now() + f->seconds;
  long n = 0;
  while ((n & 255) != 0 || now() < end) {
    if (send(f->out, buf, (size_t)f->header + (size_t)f->len, 0) >= 0) f->sent++;
    n++;
  }
  free(buf);
  return NULL;
}

// A UDP association on the proxy for `f`: `f->out` is connected to the relay
// address it answers with; the TCP control connection stays open in `f->ctl`.
static int associate(struct flow* f, int proxy) {
  f->ctl = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in to = loopback(proxy);
  unsigned char r[10];
  const unsigned char greet[] = {5, 1, 0}, req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (connect(f->ctl, (struct sockaddr*)&to, sizeof to) != 0 || write(f->ctl, greet, 3) != 3 ||
      recv(f->ctl, r, 2, MSG_WAITALL) != 2 || write(f->ctl, req, sizeof req) != (ssize_t)sizeof req ||
      recv(f->ctl, r, 10, MSG_WAITALL) != 10 || r[1] != 0)
    return -1;
  struct sockaddr_in relay = {0};
  relay.sin_family = AF_INET;
  memcpy(&relay.sin_addr, r + 4, 4);
  memcpy(&relay.sin_port, r + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(f->out, (struct sockaddr*)&relay, sizeof relay);
}

static int run_udp(int streams, int len, double seconds, int proxy) {
  struct flow* flows = calloc((size_t)streams, sizeof *flows);
  pthread_t sinks[64], senders[64];
  if (streams > 64) streams = 64;
  for (int i = 0; i < streams; i++) {
    struct flow* f = &flows[i];
    f->len = len;
    f->seconds = seconds;
    f->sending = 1;
    f->sink = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = loopback(0);
    bind(f->sink, (struct sockaddr*)&at, sizeof at);
    f->out = socket(AF_INET, SOCK_DGRAM, 0);
    if (proxy) {
      f->header = 10;
      if (associate(f, proxy) != 0) {
        fprintf(stderr, "association %d failed\n", i);
        return 1;
      }
    } else {
      socklen_t al = sizeof at;
      getsockname(f->sink, (struct sockaddr*)&at, &al);
      connect(f->out, (struct sockaddr*)&at, sizeof at);
    }
  }
  double start = now();
  for (int i = 0; i < streams; i++) pthread_create(&sinks[i], NULL, flow_sink, &flows[i]);
  for (int i = 0; i < streams; i++) pthread_create(&senders[i], NULL, flow_send, &flows[i]);
  for (int i = 0; i < streams; i++) pthread_join(senders[i], NULL);
  double took = now() - start;
  for (int i = 0; i < streams; i++) flows[i].sending = 0;
  for (int i = 0; i < streams; i++) pthread_join(sinks[i], NULL);
  long sent = 0, received = 0;
  for (int i = 0; i < streams; i++) {
    sent += flows[i].sent;
    received += flows[i].received;
  }
  printf("%ld %ld %.3f\n", sent, received, took);
  return 0;
}

int main(int argc, char** argv) {
  raise_nofile();
  if (argc == 3 && strcmp(argv[1], "echo") == 0) return serve_echo(atoi(argv[2]));
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "udp") == 0)
    return run_udp(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), argc == 6 ? atoi(argv[5]) : 0);
  if (argc == 6 && strcmp(argv[1], "short") == 0)
    return run_short(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
  g_ep = epoll_create1(0);
  if (argc == 3 && strcmp(argv[1], "floor") == 0) return run_floor(atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "floor2") == 0) return run_floor2(atoi(argv[2]), argv[3]);
  if (argc == 6 && strcmp(argv[1], "setups") == 0) {
    g_proxy = atoi(argv[2]);
    g_echo = atoi(argv[3]);
    g_payload = 32;
    return run_setups(atoi(argv[4]), atof(argv[5]));
  }
  if (argc == 5 && strcmp(argv[1], "hold") == 0) {
    g_proxy = atoi(argv[2]);
    g_echo = atoi(argv[3]);
    g_payload = 1;
    return run_hold(atoi(argv[4]));
  }
  fprintf(stderr, "usage: see the head of this file\n");
  return 2;
}
