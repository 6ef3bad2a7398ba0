package main

// handshakes: a client that makes -count connections one after another to
// an echo server, each closed once its handshake is done; with -resume
// every connection after the first resumes from the previous ticket.
// Prints "HS <count> <microseconds>" for the timed connections.

import (
	"context"
	"crypto/tls"
	"flag"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var (
	hsCount  = flag.Int("count", 100, "handshakes: connections")
	hsResume = flag.Bool("resume", false, "handshakes: resume from a ticket")
)

func handshakesClient() {
	tc := clientTLS()
	ctx := context.Background()
	dial := func(c *tls.Config) {
		conn, err := quic.DialAddrContext(ctx, *connect, c, quicConfig())
		if err != nil {
			fail("dial: %v", err)
		}
		conn.CloseWithError(0, "")
	}
	if *hsResume {
		// The ticket comes after the handshake: one warm connection that
		// lives a moment fills the cache before the clock starts.
		conn, err := quic.DialAddrContext(ctx, *connect, tc, quicConfig())
		if err != nil {
			fail("dial: %v", err)
		}
		time.Sleep(50 * time.Millisecond)
		conn.CloseWithError(0, "")
	}
	start := time.Now()
	for i := 0; i < *hsCount; i++ {
		c := tc
		if !*hsResume {
			c = tc.Clone()
			c.ClientSessionCache = nil
		}
		dial(c)
	}
	say("HS %d %d", *hsCount, time.Since(start).Microseconds())
}
