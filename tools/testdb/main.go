// Command testdb runs a throwaway MongoDB-compatible database for local tests.
//
// It embeds FerretDB with its SQLite backend, so no external database server
// is needed. The data lives in the directory given by -dir, and survives a
// restart on the same directory.
//
// Usage:
//
//	testdb -dir PATH [-addr HOST:PORT] [-log-level LEVEL] [-tls-addr HOST:PORT -tls-cert FILE -tls-key FILE [-tls-ca FILE]]
//
// Once the database answers a ping, exactly one line is written to stdout:
//
//	mongodb://127.0.0.1:PORT/
//
// followed, when -tls-addr is set, by a second line:
//
//	tls 127.0.0.1:PORT
//
// Nothing else is written to stdout. Logs go to stderr, errors only unless
// -log-level says otherwise (at warn level FerretDB reports every command it
// rejects, such as the endSessions that drivers send on disconnect). The process runs until SIGINT or SIGTERM, then closes all
// connections and the database files and exits with status 0.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"log/slog"
	"net"
	"net/url"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"

	"github.com/FerretDB/FerretDB/ferretdb"
	"go.mongodb.org/mongo-driver/mongo"
	"go.mongodb.org/mongo-driver/mongo/options"
)

// readyTimeout bounds how long startup may take before giving up.
const readyTimeout = 60 * time.Second

// shutdownTimeout bounds how long a clean shutdown may take.
// FerretDB itself gives connected clients up to 3 seconds to go away.
const shutdownTimeout = 20 * time.Second

type config struct {
	addr    string
	dir     string
	tlsAddr string
	tlsCert string
	tlsKey  string
	tlsCA   string
	logLvl  slog.Level
}

func main() {
	os.Exit(run(os.Args[1:], os.Stdout, os.Stderr))
}

// parseFlags parses the command line; it returns an error for bad usage.
func parseFlags(args []string, stderr io.Writer) (*config, error) {
	fs := flag.NewFlagSet("testdb", flag.ContinueOnError)
	fs.SetOutput(stderr)

	var c config
	fs.StringVar(&c.addr, "addr", "127.0.0.1:0", "TCP listen address HOST:PORT (port 0 picks a free port)")
	fs.StringVar(&c.dir, "dir", "", "data directory, created if missing (required)")
	fs.StringVar(&c.tlsAddr, "tls-addr", "", "also listen for TLS connections on HOST:PORT")
	fs.StringVar(&c.tlsCert, "tls-cert", "", "server certificate PEM file (with -tls-addr)")
	fs.StringVar(&c.tlsKey, "tls-key", "", "server private key PEM file (with -tls-addr)")
	fs.StringVar(&c.tlsCA, "tls-ca", "", "CA PEM file; when set, TLS clients must present a certificate signed by it")

	fs.TextVar(&c.logLvl, "log-level", slog.LevelError, "stderr log level: debug, info, warn or error")

	if err := fs.Parse(args); err != nil {
		return nil, err
	}

	if fs.NArg() != 0 {
		return nil, fmt.Errorf("unexpected arguments: %q", fs.Args())
	}

	if c.dir == "" {
		return nil, errors.New("-dir is required")
	}

	if c.addr == "" {
		return nil, errors.New("-addr must not be empty")
	}

	if _, _, err := net.SplitHostPort(c.addr); err != nil {
		return nil, fmt.Errorf("-addr: %w", err)
	}

	if c.tlsAddr == "" {
		if c.tlsCert != "" || c.tlsKey != "" || c.tlsCA != "" {
			return nil, errors.New("-tls-cert, -tls-key and -tls-ca need -tls-addr")
		}
	} else {
		if _, _, err := net.SplitHostPort(c.tlsAddr); err != nil {
			return nil, fmt.Errorf("-tls-addr: %w", err)
		}

		if c.tlsCert == "" || c.tlsKey == "" {
			return nil, errors.New("-tls-addr needs -tls-cert and -tls-key")
		}
	}

	return &c, nil
}

// sqliteURL returns the FerretDB SQLite backend URI for directory dir,
// creating the directory if needed.
func sqliteURL(dir string) (string, error) {
	abs, err := filepath.Abs(dir)
	if err != nil {
		return "", err
	}

	if strings.ContainsAny(abs, "?#%") {
		return "", fmt.Errorf("data directory %q must not contain '?', '#' or '%%'", abs)
	}

	if err = os.MkdirAll(abs, 0o755); err != nil {
		return "", err
	}

	return "file:" + strings.TrimSuffix(abs, "/") + "/", nil
}

// clientHost turns a bound listener address into one a local client can dial:
// an unspecified IP (0.0.0.0 or ::) becomes 127.0.0.1.
func clientHost(hostport string) (string, error) {
	host, port, err := net.SplitHostPort(hostport)
	if err != nil {
		return "", err
	}

	if ip := net.ParseIP(host); ip == nil || ip.IsUnspecified() {
		host = "127.0.0.1"
	}

	return net.JoinHostPort(host, port), nil
}

// boundAddrs returns the actually bound TCP and TLS (empty if disabled) addresses.
//
// The embeddable package reports only one address through MongoDBURI, preferring
// TLS over TCP. It keeps a pointer to the given config and reads the listener
// fields only there, so TLS is cleared for a moment to get the TCP address.
// The listeners are opened by ferretdb.New, so both addresses are known here.
func boundAddrs(f *ferretdb.FerretDB, fc *ferretdb.Config) (tcpAddr, tlsAddr string, err error) {
	hostOf := func() (string, error) {
		u, err := url.Parse(f.MongoDBURI())
		if err != nil {
			return "", err
		}

		return clientHost(u.Host)
	}

	if fc.Listener.TLS != "" {
		if tlsAddr, err = hostOf(); err != nil {
			return "", "", err
		}
	}

	saved := fc.Listener.TLS
	fc.Listener.TLS = ""
	tcpAddr, err = hostOf()
	fc.Listener.TLS = saved

	if err != nil {
		return "", "", err
	}

	return tcpAddr, tlsAddr, nil
}

// waitReady returns once the server at addr answers a ping, or ctx is done.
func waitReady(ctx context.Context, addr string) error {
	opts := options.Client().
		ApplyURI("mongodb://" + addr + "/").
		SetDirect(true).
		SetServerSelectionTimeout(2 * time.Second).
		SetConnectTimeout(2 * time.Second)

	client, err := mongo.Connect(ctx, opts)
	if err != nil {
		return err
	}

	defer func() {
		dctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		_ = client.Disconnect(dctx)
	}()

	for {
		pctx, cancel := context.WithTimeout(ctx, 3*time.Second)
		err = client.Ping(pctx, nil)
		cancel()

		if err == nil {
			return nil
		}

		select {
		case <-ctx.Done():
			return fmt.Errorf("database did not answer ping: %w", err)
		case <-time.After(100 * time.Millisecond):
		}
	}
}

// waitListening returns once a TCP connection to addr succeeds, or ctx is done.
func waitListening(ctx context.Context, addr string) error {
	var d net.Dialer

	for {
		conn, err := d.DialContext(ctx, "tcp", addr)
		if err == nil {
			return conn.Close()
		}

		select {
		case <-ctx.Done():
			return fmt.Errorf("TLS listener not reachable: %w", err)
		case <-time.After(100 * time.Millisecond):
		}
	}
}

func run(args []string, stdout, stderr io.Writer) int {
	c, err := parseFlags(args, stderr)
	if err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return 0
		}

		fmt.Fprintf(stderr, "testdb: %s\n", err)

		return 2
	}

	logger := slog.New(slog.NewTextHandler(stderr, &slog.HandlerOptions{Level: c.logLvl}))
	slog.SetDefault(logger)

	fail := func(format string, a ...any) int {
		fmt.Fprintf(stderr, "testdb: "+format+"\n", a...)
		return 1
	}

	sqlite, err := sqliteURL(c.dir)
	if err != nil {
		return fail("data directory: %s", err)
	}

	fc := &ferretdb.Config{
		Listener: ferretdb.ListenerConfig{
			TCP:         c.addr,
			TLS:         c.tlsAddr,
			TLSCertFile: c.tlsCert,
			TLSKeyFile:  c.tlsKey,
			TLSCAFile:   c.tlsCA,
		},
		Logger:    logger,
		Handler:   "sqlite",
		SQLiteURL: sqlite,
	}

	// Telemetry is always disabled by the embeddable package, and it starts
	// no debug HTTP listener.
	f, err := ferretdb.New(fc)
	if err != nil {
		return fail("%s", err)
	}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	done := make(chan struct{})

	go func() {
		defer close(done)

		if err := f.Run(ctx); err != nil {
			logger.Error("database stopped", slog.String("error", err.Error()))
		}
	}()

	// stopAndWait shuts the database down and waits for it to finish.
	stopAndWait := func() bool {
		stop()

		select {
		case <-done:
			return true
		case <-time.After(shutdownTimeout):
			fmt.Fprintln(stderr, "testdb: shutdown timed out")
			return false
		}
	}

	tcpAddr, tlsAddr, err := boundAddrs(f, fc)
	if err != nil {
		stopAndWait()
		return fail("listener address: %s", err)
	}

	rctx, rcancel := context.WithTimeout(ctx, readyTimeout)
	err = waitReady(rctx, tcpAddr)

	if err == nil && tlsAddr != "" {
		err = waitListening(rctx, tlsAddr)
	}

	rcancel()

	if err != nil {
		interrupted := ctx.Err() != nil
		stopAndWait()

		if interrupted {
			return 0
		}

		return fail("%s", err)
	}

	ready := "mongodb://" + tcpAddr + "/\n"
	if tlsAddr != "" {
		ready += "tls " + tlsAddr + "\n"
	}

	// a single write: os.Stdout is unbuffered, so this is flushed at once
	if _, err = io.WriteString(stdout, ready); err != nil {
		stopAndWait()
		return fail("writing ready line: %s", err)
	}

	select {
	case <-ctx.Done():
	case <-done:
		return fail("database stopped unexpectedly")
	}

	if !stopAndWait() {
		return 1
	}

	return 0
}
