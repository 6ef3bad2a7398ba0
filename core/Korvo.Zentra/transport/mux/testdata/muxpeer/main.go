// A test peer for the engine's stream multiplexer, built from the Debian Go
// libraries of the three session kinds. Modes:
//
//	smux-echo   -listen A -version N    raw smux server, every stream echoed
//	smux-client -connect A -version N   raw smux client against a server that echoes
//	yamux-echo  -listen A               raw yamux server, every stream echoed
//	yamux-client -connect A             raw yamux client against an echo server
//	mux         -listen A [-padding] [-nofront]
//	                                    SOCKS5 front that accepts only the
//	                                    multiplex marker, then the session layer
//	                                    (session request, stream requests, UDP,
//	                                    rate exchange) over smux, yamux or h2mux
//	            [-relay]                the front also carries plain CONNECT
//	                                    requests to their destination (the
//	                                    benchmark's plain connections)
//	mux-client  -connect A -protocol P [-padding]
//	                                    the session layer's client, streams
//	                                    echoed by the server under test
//	mux-download -connect A -protocol P -target H:P [-count N] [-size B]
//	                                    through a mux server's SOCKS5 front:
//	                                    N downloads of B bytes in all from the
//	                                    web server at H:P over one session;
//	                                    prints bytes and seconds (what the
//	                                    libraries' own client reaches)
//	web         -listen A               HTTP server: GET /N answers N bytes
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
	"golang.org/x/net/http2"
)

const (
	markerHost    = "sp.mux.sing-box.arpa"
	markerPort    = 444
	brutalHost    = "brutal.mux.arpa"
	paddedRecords = 16
)

var (
	listen   = flag.String("listen", "", "address to listen on")
	connect  = flag.String("connect", "", "address to connect to")
	version  = flag.Int("version", 1, "smux version")
	mode     = flag.String("mode", "", "what to run")
	protocol = flag.Int("protocol", 0, "session kind of mux-client: 0 smux, 1 yamux, 2 h2mux")
	padding  = flag.Bool("padding", false, "mux: padding required / mux-client: padding sent")
	brutalUp = flag.Uint64("brutal", 0, "mux: the receiving rate this server announces")
	noFront  = flag.Bool("nofront", false, "mux: no SOCKS5 front (a proxy in front redirects to us)")
	relay    = flag.Bool("relay", false, "mux: relay plain CONNECT requests too")
	target   = flag.String("target", "", "mux-download: the web server")
	count    = flag.Int("count", 1, "mux-download: downloads at once")
	size     = flag.Int64("size", 1<<30, "mux-download: bytes in all")
)

func main() {
	flag.Parse()
	var err error
	switch *mode {
	case "smux-echo":
		err = serve(func(c net.Conn) {
			cfg := smux.DefaultConfig()
			cfg.Version = *version
			s, e := smux.Server(c, cfg)
			if e != nil {
				c.Close()
				return
			}
			acceptLoop(func() (net.Conn, error) { return s.AcceptStream() }, echo)
		})
	case "yamux-echo":
		err = serve(func(c net.Conn) {
			s, e := yamux.Server(c, nil)
			if e != nil {
				c.Close()
				return
			}
			acceptLoop(s.Accept, echo)
		})
	case "smux-client":
		err = rawClient(func(c net.Conn) (func() (net.Conn, error), error) {
			cfg := smux.DefaultConfig()
			cfg.Version = *version
			s, e := smux.Client(c, cfg)
			if e != nil {
				return nil, e
			}
			return func() (net.Conn, error) { return s.OpenStream() }, nil
		})
	case "yamux-client":
		err = rawClient(func(c net.Conn) (func() (net.Conn, error), error) {
			s, e := yamux.Client(c, nil)
			if e != nil {
				return nil, e
			}
			return s.Open, nil
		})
	case "mux":
		err = serve(serveMux)
	case "mux-client":
		err = muxClient()
	case "mux-download":
		err = muxDownload()
	case "web":
		err = http.ListenAndServe(*listen, http.HandlerFunc(serveBytes))
	default:
		err = errors.New("unknown mode")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func serve(handle func(net.Conn)) error {
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	for {
		c, err := l.Accept()
		if err != nil {
			return err
		}
		go handle(c)
	}
}

func acceptLoop(accept func() (net.Conn, error), handle func(net.Conn)) {
	for {
		s, err := accept()
		if err != nil {
			return
		}
		go handle(s)
	}
}

func echo(c net.Conn) {
	defer c.Close()
	io.Copy(c, c)
}

// Streams at once, each sending bytes and checking that the same come back.
func exercise(open func() (net.Conn, error), wrap func(net.Conn) (net.Conn, error)) error {
	var wg sync.WaitGroup
	errs := make(chan error, 8)
	for i := 0; i < 8; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := open()
			if err != nil {
				errs <- err
				return
			}
			if wrap != nil {
				if s, err = wrap(s); err != nil {
					errs <- err
					return
				}
			}
			defer s.Close()
			data := make([]byte, 200000+i*1000)
			rand.Read(data)
			go func() { s.Write(data) }()
			got := make([]byte, len(data))
			if _, err := io.ReadFull(s, got); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
				return
			}
			if !bytes.Equal(got, data) {
				errs <- fmt.Errorf("stream %d: bytes differ", i)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		return e
	}
	return nil
}

func rawClient(start func(net.Conn) (func() (net.Conn, error), error)) error {
	c, err := net.Dial("tcp", *connect)
	if err != nil {
		return err
	}
	defer c.Close()
	open, err := start(c)
	if err != nil {
		return err
	}
	return exercise(open, nil)
}

// ---- SOCKS5 front

func readSocksAddr(r io.Reader) (string, uint16, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return "", 0, err
	}
	var host string
	switch t[0] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = net.IP(b).String()
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", 0, err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = string(b)
	default:
		return "", 0, fmt.Errorf("address type %d", t[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", 0, err
	}
	return host, binary.BigEndian.Uint16(p[:]), nil
}

func socksAddr(host string, port uint16) []byte {
	var out []byte
	if ip := net.ParseIP(host); ip != nil {
		if v4 := ip.To4(); v4 != nil {
			out = append([]byte{1}, v4...)
		} else {
			out = append([]byte{4}, ip.To16()...)
		}
	} else {
		out = append([]byte{3, byte(len(host))}, host...)
	}
	return binary.BigEndian.AppendUint16(out, port)
}

func socksFront(c net.Conn) error {
	var head [2]byte
	if _, err := io.ReadFull(c, head[:]); err != nil {
		return err
	}
	methods := make([]byte, head[1])
	if _, err := io.ReadFull(c, methods); err != nil {
		return err
	}
	c.Write([]byte{5, 0})
	var req [3]byte
	if _, err := io.ReadFull(c, req[:]); err != nil {
		return err
	}
	host, port, err := readSocksAddr(c)
	if err != nil {
		return err
	}
	if req[1] == 1 && *relay && (host != markerHost || port != markerPort) {
		return relayPlain(c, host, port)
	}
	if req[1] != 1 || host != markerHost || port != markerPort {
		c.Write([]byte{5, 2, 0, 1, 0, 0, 0, 0, 0, 0})
		return fmt.Errorf("not the marker: %s:%d", host, port)
	}
	_, err = c.Write([]byte{5, 0, 0, 1, 127, 0, 0, 1, 0, 0})
	return err
}

var errRelayed = errors.New("relayed")

// A plain CONNECT: carried to its end here, so the caller stops.
func relayPlain(c net.Conn, host string, port uint16) error {
	d, err := net.Dial("tcp", net.JoinHostPort(host, strconv.Itoa(int(port))))
	if err != nil {
		c.Write([]byte{5, 5, 0, 1, 0, 0, 0, 0, 0, 0})
		return err
	}
	defer d.Close()
	c.Write([]byte{5, 0, 0, 1, 127, 0, 0, 1, 0, 0})
	go func() {
		io.Copy(d, c)
		d.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(c, d)
	return errRelayed
}

// Bytes whose values do not matter: the reader's buffer as it is.
type filler struct{}

func (filler) Read(p []byte) (int, error) { return len(p), nil }

// GET /N: N bytes.
func serveBytes(w http.ResponseWriter, r *http.Request) {
	n, err := strconv.ParseInt(r.URL.Path[1:], 10, 64)
	if err != nil || n < 0 {
		http.NotFound(w, r)
		return
	}
	w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
	io.CopyN(w, filler{}, n)
}

// ---- padding of the first records in each direction:
// data length (2) ‖ padding length (2) ‖ data ‖ padding

type paddedConn struct {
	net.Conn
	rmu, wmu     sync.Mutex
	readRecords  int
	writeRecords int
	pending      []byte
}

func (p *paddedConn) Read(b []byte) (int, error) {
	p.rmu.Lock()
	defer p.rmu.Unlock()
	for len(p.pending) == 0 {
		if p.readRecords >= paddedRecords {
			return p.Conn.Read(b)
		}
		var h [4]byte
		if _, err := io.ReadFull(p.Conn, h[:]); err != nil {
			return 0, err
		}
		p.readRecords++
		data := make([]byte, int(binary.BigEndian.Uint16(h[:2])))
		if _, err := io.ReadFull(p.Conn, data); err != nil {
			return 0, err
		}
		if _, err := io.CopyN(io.Discard, p.Conn, int64(binary.BigEndian.Uint16(h[2:]))); err != nil {
			return 0, err
		}
		p.pending = data
	}
	n := copy(b, p.pending)
	p.pending = p.pending[n:]
	return n, nil
}

func (p *paddedConn) Write(b []byte) (int, error) {
	p.wmu.Lock()
	defer p.wmu.Unlock()
	written := 0
	for len(b) > 0 && p.writeRecords < paddedRecords {
		n := len(b)
		if n > 65535 {
			n = 65535
		}
		pad := 256 + mrand.Intn(512) - n
		if pad < 0 {
			pad = 0
		}
		rec := make([]byte, 4+n+pad)
		binary.BigEndian.PutUint16(rec, uint16(n))
		binary.BigEndian.PutUint16(rec[2:], uint16(pad))
		copy(rec[4:], b[:n])
		rand.Read(rec[4+n:])
		if _, err := p.Conn.Write(rec); err != nil {
			return written, err
		}
		p.writeRecords++
		written += n
		b = b[n:]
	}
	if len(b) > 0 {
		n, err := p.Conn.Write(b)
		written += n
		if err != nil {
			return written, err
		}
	}
	return written, nil
}

// ---- the session layer, server side

func serveMux(c net.Conn) {
	defer c.Close()
	if !*noFront {
		if err := socksFront(c); err != nil {
			return
		}
	}
	br := bufio.NewReader(c)
	var head [2]byte
	if _, err := io.ReadFull(br, head[:]); err != nil {
		return
	}
	padded := false
	if head[0] == 1 {
		var flag [1]byte
		if _, err := io.ReadFull(br, flag[:]); err != nil {
			return
		}
		padded = flag[0] == 1
		if padded {
			var l [2]byte
			if _, err := io.ReadFull(br, l[:]); err != nil {
				return
			}
			if _, err := io.CopyN(io.Discard, br, int64(binary.BigEndian.Uint16(l[:]))); err != nil {
				return
			}
		}
	} else if head[0] != 0 {
		return
	}
	if *padding && !padded {
		return
	}
	var conn net.Conn = &bufConn{c, br}
	if padded {
		conn = &paddedConn{Conn: conn}
	}
	switch head[1] {
	case 0:
		s, err := smux.Server(conn, smux.DefaultConfig())
		if err != nil {
			return
		}
		defer s.Close()
		acceptLoop(func() (net.Conn, error) { return s.AcceptStream() }, serveStream)
	case 1:
		s, err := yamux.Server(conn, nil)
		if err != nil {
			return
		}
		defer s.Close()
		acceptLoop(s.Accept, serveStream)
	case 2:
		srv := &http2.Server{}
		srv.ServeConn(conn, &http2.ServeConnOpts{Handler: http.HandlerFunc(serveH2)})
	}
}

type bufConn struct {
	net.Conn
	r *bufio.Reader
}

func (b *bufConn) Read(p []byte) (int, error) { return b.r.Read(p) }

// One CONNECT request of an h2mux session: its body is the stream.
func serveH2(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	w.WriteHeader(http.StatusOK)
	w.(http.Flusher).Flush()
	serveStream(&h2Stream{r: r.Body, w: w, f: w.(http.Flusher)})
}

type h2Stream struct {
	net.Conn
	r io.ReadCloser
	w io.Writer
	f http.Flusher
}

func (h *h2Stream) Read(p []byte) (int, error) { return h.r.Read(p) }
func (h *h2Stream) Write(p []byte) (int, error) {
	n, err := h.w.Write(p)
	h.f.Flush()
	return n, err
}
func (h *h2Stream) Close() error { return h.r.Close() }

func writeStatus(s net.Conn, err error) {
	if err == nil {
		s.Write([]byte{0})
		return
	}
	msg := err.Error()
	out := append([]byte{1}, binary.AppendUvarint(nil, uint64(len(msg)))...)
	s.Write(append(out, msg...))
}

func serveStream(s net.Conn) {
	defer s.Close()
	var flags [2]byte
	if _, err := io.ReadFull(s, flags[:]); err != nil {
		return
	}
	host, port, err := readSocksAddr(s)
	if err != nil {
		return
	}
	f := binary.BigEndian.Uint16(flags[:])
	if host == brutalHost {
		var rate [8]byte
		if _, err := io.ReadFull(s, rate[:]); err != nil {
			return
		}
		fmt.Fprintf(os.Stderr, "brutal rate from client %d\n", binary.BigEndian.Uint64(rate[:]))
		out := []byte{0}
		s.Write(binary.BigEndian.AppendUint64(out, *brutalUp))
		return
	}
	if f&1 == 0 {
		d, err := net.Dial("tcp", net.JoinHostPort(host, strconv.Itoa(int(port))))
		writeStatus(s, err)
		if err != nil {
			return
		}
		defer d.Close()
		go func() {
			io.Copy(d, s)
			if t, ok := d.(*net.TCPConn); ok {
				t.CloseWrite()
			}
		}()
		io.Copy(s, d)
		return
	}
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	writeStatus(s, err)
	if err != nil {
		return
	}
	defer pc.Close()
	addressed := f&2 != 0
	target := &net.UDPAddr{IP: net.ParseIP(host), Port: int(port)}
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				s.Close()
				return
			}
			var out []byte
			if addressed {
				u := from.(*net.UDPAddr)
				out = socksAddr(u.IP.String(), uint16(u.Port))
			}
			out = binary.BigEndian.AppendUint16(out, uint16(n))
			if _, err := s.Write(append(out, buf[:n]...)); err != nil {
				return
			}
		}
	}()
	for {
		to := target
		if addressed {
			h, p, err := readSocksAddr(s)
			if err != nil {
				return
			}
			to = &net.UDPAddr{IP: net.ParseIP(h), Port: int(p)}
		}
		var l [2]byte
		if _, err := io.ReadFull(s, l[:]); err != nil {
			return
		}
		buf := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(s, buf); err != nil {
			return
		}
		pc.WriteTo(buf, to)
	}
}

// ---- the session layer, client side: streams to an echo destination
// (127.0.0.1:7, which the server under test answers itself).

func muxClient() error {
	c, err := net.Dial("tcp", *connect)
	if err != nil {
		return err
	}
	defer c.Close()
	req := []byte{0, byte(*protocol)}
	if *padding {
		pad := 256 + mrand.Intn(512)
		req = append([]byte{1, byte(*protocol), 1}, binary.BigEndian.AppendUint16(nil, uint16(pad))...)
		req = append(req, make([]byte, pad)...)
	}
	if _, err := c.Write(req); err != nil {
		return err
	}
	var conn net.Conn = c
	if *padding {
		conn = &paddedConn{Conn: c}
	}
	var open func() (net.Conn, error)
	switch *protocol {
	case 0:
		s, err := smux.Client(conn, smux.DefaultConfig())
		if err != nil {
			return err
		}
		open = func() (net.Conn, error) { return s.OpenStream() }
	case 1:
		s, err := yamux.Client(conn, nil)
		if err != nil {
			return err
		}
		open = s.Open
	default:
		return errors.New("mux-client speaks smux and yamux")
	}
	wrap := func(s net.Conn) (net.Conn, error) {
		req := append([]byte{0, 0}, socksAddr("127.0.0.1", 7)...)
		if _, err := s.Write(req); err != nil {
			return nil, err
		}
		var st [1]byte
		if _, err := io.ReadFull(s, st[:]); err != nil {
			return nil, err
		}
		if st[0] != 0 {
			return nil, errors.New("stream refused")
		}
		return s, nil
	}
	if err := exercise(open, wrap); err != nil {
		return err
	}
	return nil
}

// ---- the libraries' own client through a mux server, for the benchmark

func muxDownload() error {
	host, portText, err := net.SplitHostPort(*target)
	if err != nil {
		return err
	}
	webPort, _ := strconv.Atoi(portText)
	c, err := net.Dial("tcp", *connect)
	if err != nil {
		return err
	}
	defer c.Close()
	// SOCKS5 to the marker, then the session request.
	req := []byte{5, 1, 0, 5, 1, 0}
	req = append(req, socksAddr(markerHost, markerPort)...)
	if _, err := c.Write(req); err != nil {
		return err
	}
	head := make([]byte, 2)
	if _, err := io.ReadFull(c, head); err != nil {
		return err
	}
	if _, _, err := readSocksReply(c); err != nil {
		return err
	}
	if _, err := c.Write([]byte{0, byte(*protocol)}); err != nil {
		return err
	}
	var open func() (io.ReadWriteCloser, error)
	switch *protocol {
	case 0:
		s, err := smux.Client(c, smux.DefaultConfig())
		if err != nil {
			return err
		}
		open = func() (io.ReadWriteCloser, error) { return s.OpenStream() }
	case 1:
		s, err := yamux.Client(c, nil)
		if err != nil {
			return err
		}
		open = func() (io.ReadWriteCloser, error) { return s.Open() }
	default:
		cc, err := (&http2.Transport{AllowHTTP: true}).NewClientConn(c)
		if err != nil {
			return err
		}
		open = func() (io.ReadWriteCloser, error) {
			pr, pw := io.Pipe()
			rq, err := http.NewRequest(http.MethodConnect, "http://localhost", pr)
			if err != nil {
				return nil, err
			}
			resp, err := cc.RoundTrip(rq)
			if err != nil {
				return nil, err
			}
			if resp.StatusCode != http.StatusOK {
				return nil, errors.New("h2mux: status " + resp.Status)
			}
			return &h2ClientStream{resp.Body, pw}, nil
		}
	}
	per := *size / int64(*count)
	start := time.Now()
	var wg sync.WaitGroup
	var mu sync.Mutex
	var total int64
	var firstErr error
	for i := 0; i < *count; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			got, err := downloadOne(open, host, uint16(webPort), per)
			mu.Lock()
			defer mu.Unlock()
			total += got
			if err != nil && firstErr == nil {
				firstErr = err
			}
		}()
	}
	wg.Wait()
	if firstErr != nil {
		return firstErr
	}
	fmt.Printf("%d %.6f\n", total, time.Since(start).Seconds())
	return nil
}

func readSocksReply(r io.Reader) (string, uint16, error) {
	head := make([]byte, 3)
	if _, err := io.ReadFull(r, head); err != nil {
		return "", 0, err
	}
	if head[1] != 0 {
		return "", 0, errors.New("socks: refused")
	}
	return readSocksAddr(r)
}

type h2ClientStream struct {
	io.ReadCloser
	w *io.PipeWriter
}

func (h *h2ClientStream) Write(p []byte) (int, error) { return h.w.Write(p) }
func (h *h2ClientStream) Close() error {
	h.w.Close()
	return h.ReadCloser.Close()
}

func downloadOne(open func() (io.ReadWriteCloser, error), host string, port uint16, n int64) (int64, error) {
	s, err := open()
	if err != nil {
		return 0, err
	}
	defer s.Close()
	if _, err := s.Write(append([]byte{0, 0}, socksAddr(host, port)...)); err != nil {
		return 0, err
	}
	var st [1]byte
	if _, err := io.ReadFull(s, st[:]); err != nil {
		return 0, err
	}
	if st[0] != 0 {
		return 0, errors.New("stream refused")
	}
	if _, err := fmt.Fprintf(s, "GET /%d HTTP/1.1\r\nHost: %s\r\n\r\n", n, host); err != nil {
		return 0, err
	}
	resp, err := http.ReadResponse(bufio.NewReaderSize(s, 65536), nil)
	if err != nil {
		return 0, err
	}
	return io.Copy(io.Discard, resp.Body)
}
