/* The kernel side of scripts/bench-net.sh: a UDP echo in C, and the one
 * client that measures every echo the same way.
 *
 *   net_peer echo IP PORT             answers every datagram with itself
 *   net_peer rtt IP PORT N            N round trips of 16 bytes: the median
 *                                     in microseconds (status 1: one lost)
 *   net_peer rate IP PORT SECONDS K   keeps K datagrams in flight for
 *                                     SECONDS: echoes per second
 *
 * TCP bulk, the kernel's servers beside the device's (the same client):
 *
 *   net_peer sink IP PORT             takes connections; reads each to its
 *                                     end, then closes it
 *   net_peer source IP PORT           takes connections; sends on each
 *                                     until the peer closes
 *   net_peer send IP PORT MIB         sends MIB mebibytes, closes its side
 *                                     and waits for the server's close:
 *                                     MiB/s (status 1: failed)
 *   net_peer receive IP PORT MIB      reads MIB mebibytes: MiB/s
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

static char block[65536];

/* One connection at a time: the benchmark makes one after the other. */
static int serve_tcp(const struct sockaddr_in* a, int sending) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(l, (const struct sockaddr*)a, sizeof *a) != 0 || listen(l, 4) != 0) return 1;
  for (;;) {
    const int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    if (sending)
      while (send(c, block, sizeof block, MSG_NOSIGNAL) > 0) {
      }
    else
      while (recv(c, block, sizeof block, 0) > 0) {
      }
    close(c);
  }
}

static int bulk_client(const struct sockaddr_in* a, int sending, double mib) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (const struct sockaddr*)a, sizeof *a) != 0) return 1;
  const double bytes = mib * 1048576, t0 = now_us();
  double done = 0;
  while (done < bytes) {
    const size_t want = bytes - done < sizeof block ? (size_t)(bytes - done) : sizeof block;
    const ssize_t n = sending ? send(fd, block, want, MSG_NOSIGNAL) : recv(fd, block, want, 0);
    if (n <= 0) return 1;
    done += (double)n;
  }
  if (sending) {
    shutdown(fd, SHUT_WR);
    if (recv(fd, block, 1, 0) != 0) return 1; /* the server's close: all of it is in */
  }
  printf("%.1f\n", mib / ((now_us() - t0) / 1e6));
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[3]));
  if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return 2;
  if (strcmp(argv[1], "sink") == 0 || strcmp(argv[1], "source") == 0) return serve_tcp(&a, strcmp(argv[1], "source") == 0);
  if ((strcmp(argv[1], "send") == 0 || strcmp(argv[1], "receive") == 0) && argc == 5)
    return bulk_client(&a, strcmp(argv[1], "send") == 0, atof(argv[4]));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  char buf[2048];
  if (strcmp(argv[1], "echo") == 0) {
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    for (;;) {
      struct sockaddr_in from;
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &len);
      if (n > 0) sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
    }
  }
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  if (strcmp(argv[1], "rtt") == 0 && argc == 5) {
    const int n = atoi(argv[4]);
    double* t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
      const double t0 = now_us();
      send(fd, "0123456789abcdef", 16, 0);
      if (!readable(fd, 1000)) return 1;
      recv(fd, buf, sizeof buf, 0);
      t[i] = now_us() - t0;
    }
    qsort(t, (size_t)n, sizeof *t, cmp_double);
    printf("%.1f\n", t[n / 2]);
    return 0;
  }
  if (strcmp(argv[1], "rate") == 0 && argc == 6) {
    const double seconds = atof(argv[4]);
    const int in_flight = atoi(argv[5]);
    int out = 0;
    long echoes = 0;
    const double t0 = now_us(), end = t0 + seconds * 1e6;
    while (now_us() < end) {
      while (out < in_flight) {
        send(fd, "0123456789abcdef", 16, 0);
        ++out;
      }
      /* A lost datagram gives its place back after 100 ms. */
      if (!readable(fd, 100)) {
        out = 0;
        continue;
      }
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++echoes;
        if (out > 0) --out;
      }
    }
    printf("%.0f\n", echoes / ((now_us() - t0) / 1e6));
    return 0;
  }
  return 2;
}
