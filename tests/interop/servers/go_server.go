// The interoperability suite's server on Go's crypto/tls, with the command line and the report
// lines of the suite's other servers (peer_server.hpp). Go's TLS stack sends no KeyUpdate of its
// own and a fixed number of tickets, so --key-update and --tickets are refused.
package main

import (
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

const transferSize = 1 << 20

var printMutex sync.Mutex

func report(line string) {
	printMutex.Lock()
	defer printMutex.Unlock()
	fmt.Println(line)
}

func fnv1a(hash uint64, data []byte) uint64 {
	for _, c := range data {
		hash = (hash ^ uint64(c)) * 0x100000001b3
	}
	return hash
}

type options struct {
	mode string
}

func serve(conn *tls.Conn, opts options) (received int, hash uint64, end string) {
	hash = 0xcbf29ce484222325
	if err := conn.Handshake(); err != nil {
		return 0, hash, "error:handshake: " + err.Error()
	}
	if opts.mode == "server_first" {
		data := make([]byte, transferSize)
		for i := range data {
			data[i] = byte((i % 251) ^ (i >> 10))
		}
		if _, err := conn.Write(data); err != nil {
			return 0, hash, "error:write: " + err.Error()
		}
		if err := conn.CloseWrite(); err != nil {
			return 0, hash, "error:close_notify: " + err.Error()
		}
	}
	var kept []byte
	buffer := make([]byte, 16384)
	for {
		n, err := conn.Read(buffer)
		if n > 0 {
			chunk := buffer[:n]
			received += n
			hash = fnv1a(hash, chunk)
			if opts.mode == "echo" {
				if _, werr := conn.Write(chunk); werr != nil {
					return received, hash, "error:write: " + werr.Error()
				}
			} else if opts.mode == "reply_at_end" {
				kept = append(kept, chunk...)
			}
		}
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return received, hash, "error:read: " + err.Error()
		}
	}
	if opts.mode == "reply_at_end" {
		if _, err := conn.Write(kept); err != nil {
			return received, hash, "error:write: " + err.Error()
		}
	}
	if opts.mode != "server_first" {
		if err := conn.CloseWrite(); err != nil {
			return received, hash, "error:close_notify: " + err.Error()
		}
	}
	return received, hash, "close_notify"
}

func fail(text string) {
	fmt.Fprintln(os.Stderr, text)
	os.Exit(2)
}

func main() {
	config := &tls.Config{MinVersion: tls.VersionTLS13, MaxVersion: tls.VersionTLS13}
	opts := options{mode: "echo"}
	var certFile, keyFile string
	args := os.Args[1:]
	for i := 0; i < len(args); i++ {
		name := args[i]
		if name == "--require-client-cert" {
			config.ClientAuth = tls.RequireAnyClientCert
			continue
		}
		if i+1 >= len(args) {
			fail("missing value for " + name)
		}
		i++
		value := args[i]
		switch name {
		case "--cert":
			certFile = value
		case "--key":
			keyFile = value
		case "--version":
			if value == "1.2" {
				config.MinVersion, config.MaxVersion = tls.VersionTLS12, tls.VersionTLS12
			}
		case "--group":
			if value == "P-384" {
				config.CurvePreferences = []tls.CurveID{tls.CurveP384}
			} else {
				config.CurvePreferences = []tls.CurveID{tls.CurveP256}
			}
		case "--mode":
			opts.mode = value
		default:
			fail("Go's crypto/tls cannot do " + name)
		}
	}
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fail("credentials: " + err.Error())
	}
	config.Certificates = []tls.Certificate{cert}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: " + err.Error())
	}
	report("port " + strconv.Itoa(listener.Addr().(*net.TCPAddr).Port))
	for index := 0; ; index++ {
		raw, err := listener.Accept()
		if err != nil {
			fail("accept: " + err.Error())
		}
		go func(raw net.Conn, index int) {
			// A test that fails must not leave a server blocked for ever on a silent client.
			raw.SetDeadline(time.Now().Add(60 * time.Second))
			conn := tls.Server(raw, config)
			received, hash, end := serve(conn, opts)
			state := conn.ConnectionState()
			version, resumed := "1.2", "0"
			if state.Version == tls.VersionTLS13 {
				version = "1.3"
			}
			if state.DidResume {
				resumed = "1"
			}
			raw.Close()
			report(fmt.Sprintf("connection %d version=%s resumed=%s received=%d hash=%016x end=%s", index, version,
				resumed, received, hash, strings.ReplaceAll(end, "\n", " ")))
		}(raw, index)
	}
}
