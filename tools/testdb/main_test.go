package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"go.mongodb.org/mongo-driver/bson"
	"go.mongodb.org/mongo-driver/mongo"
	"go.mongodb.org/mongo-driver/mongo/options"
)

// binPath is the launcher binary under test: $TESTDB_BIN if set, else built by TestMain.
var binPath string

func TestMain(m *testing.M) {
	os.Exit(testMain(m))
}

func testMain(m *testing.M) int {
	if p := os.Getenv("TESTDB_BIN"); p != "" {
		binPath = p
		return m.Run()
	}

	dir, err := os.MkdirTemp("", "testdb-bin-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(dir)

	binPath = filepath.Join(dir, "testdb")

	build := exec.Command("go", "build", "-o", binPath, ".")
	build.Stdout = os.Stderr
	build.Stderr = os.Stderr

	if err = build.Run(); err != nil {
		fmt.Fprintf(os.Stderr, "building testdb: %s\n", err)
		return 1
	}

	return m.Run()
}

// server is a running launcher process.
type server struct {
	t      *testing.T
	cmd    *exec.Cmd
	lines  chan string   // stdout lines
	eof    chan struct{} // closed when stdout is closed
	stderr *lockedBuffer
	exited chan struct{}
	err    error // from cmd.Wait, valid once exited is closed
	uri    string
	tls    string // "host:port" of the TLS listener, if any
}

type lockedBuffer struct {
	mu sync.Mutex
	b  bytes.Buffer
}

func (l *lockedBuffer) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.b.Write(p)
}

func (l *lockedBuffer) String() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.b.String()
}

var (
	uriRe = regexp.MustCompile(`^mongodb://127\.0\.0\.1:([0-9]+)/$`)
	tlsRe = regexp.MustCompile(`^tls 127\.0\.0\.1:([0-9]+)$`)
)

// startProcess starts the launcher without waiting for it to be ready.
func startProcess(t *testing.T, args ...string) *server {
	t.Helper()

	s := &server{
		t:      t,
		cmd:    exec.Command(binPath, args...),
		lines:  make(chan string, 16),
		eof:    make(chan struct{}),
		stderr: new(lockedBuffer),
		exited: make(chan struct{}),
	}
	s.cmd.Stderr = s.stderr

	stdout, err := s.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}

	if err = s.cmd.Start(); err != nil {
		t.Fatal(err)
	}

	go func() {
		defer close(s.eof)

		sc := bufio.NewScanner(stdout)
		for sc.Scan() {
			s.lines <- sc.Text()
		}
	}()

	go func() {
		<-s.eof // Wait closes the pipe; drain stdout first
		s.err = s.cmd.Wait()
		close(s.exited)
	}()

	t.Cleanup(func() {
		select {
		case <-s.exited:
		default:
			_ = s.cmd.Process.Kill()
			<-s.exited
		}

		if t.Failed() {
			t.Logf("testdb stderr:\n%s", s.stderr.String())
		}
	})

	return s
}

// nextLine returns the next stdout line, or fails the test.
func (s *server) nextLine() string {
	s.t.Helper()

	select {
	case l := <-s.lines:
		return l
	case <-s.eof:
		select {
		case l := <-s.lines:
			return l
		default:
		}
		<-s.exited
		s.t.Fatalf("testdb exited before printing a line: %v\nstderr:\n%s", s.err, s.stderr.String())
	case <-time.After(90 * time.Second):
		s.t.Fatalf("timed out waiting for testdb; stderr:\n%s", s.stderr.String())
	}

	panic("unreachable")
}

// startServer starts the launcher and waits for its ready line(s).
func startServer(t *testing.T, withTLS bool, args ...string) *server {
	t.Helper()

	s := startProcess(t, args...)

	s.uri = s.nextLine()
	if !uriRe.MatchString(s.uri) {
		t.Fatalf("first stdout line %q does not match %s", s.uri, uriRe)
	}

	if withTLS {
		l := s.nextLine()
		m := tlsRe.FindStringSubmatch(l)
		if m == nil {
			t.Fatalf("second stdout line %q does not match %s", l, tlsRe)
		}
		s.tls = "127.0.0.1:" + m[1]
	}

	return s
}

func (s *server) port() string {
	return uriRe.FindStringSubmatch(s.uri)[1]
}

// stop sends SIGTERM and checks for a clean exit with nothing more on stdout.
func (s *server) stop() {
	s.t.Helper()

	if err := s.cmd.Process.Signal(syscall.SIGTERM); err != nil {
		s.t.Fatal(err)
	}

	select {
	case <-s.exited:
	case <-time.After(30 * time.Second):
		s.t.Fatalf("testdb did not exit within 30s of SIGTERM")
	}

	if s.err != nil {
		s.t.Fatalf("testdb exit after SIGTERM: %v\nstderr:\n%s", s.err, s.stderr.String())
	}

	var extra []string
	for len(s.lines) > 0 {
		extra = append(extra, <-s.lines)
	}

	if len(extra) > 0 {
		s.t.Errorf("unexpected extra stdout lines: %q", extra)
	}
}

func connect(t *testing.T, uri string, tlsConfig *tls.Config) *mongo.Client {
	t.Helper()

	opts := options.Client().ApplyURI(uri).SetServerSelectionTimeout(10 * time.Second)
	if tlsConfig != nil {
		opts.SetTLSConfig(tlsConfig)
	}

	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()

	c, err := mongo.Connect(ctx, opts)
	if err != nil {
		t.Fatal(err)
	}

	t.Cleanup(func() {
		ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
		defer cancel()
		_ = c.Disconnect(ctx)
	})

	return c
}

func testCtx(t *testing.T) context.Context {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	t.Cleanup(cancel)

	return ctx
}

type member struct {
	Name  string `bson:"name"`
	Dept  string `bson:"dept"`
	Level int32  `bson:"level"`
	Tag   string `bson:"tag,omitempty"`
}

var faculty = []member{
	{Name: "ada", Dept: "math", Level: 3},
	{Name: "bo", Dept: "physics", Level: 1},
	{Name: "cy", Dept: "math", Level: 2},
	{Name: "di", Dept: "cs", Level: 5},
	{Name: "ed", Dept: "math", Level: 4},
}

// deptCounts runs an aggregate with $group/$sum:1 and returns dept -> count.
func deptCounts(t *testing.T, ctx context.Context, coll *mongo.Collection) map[string]int32 {
	t.Helper()

	cur, err := coll.Aggregate(ctx, mongo.Pipeline{
		{{Key: "$group", Value: bson.D{{Key: "_id", Value: "$dept"}, {Key: "n", Value: bson.D{{Key: "$sum", Value: 1}}}}}},
	})
	if err != nil {
		t.Fatalf("aggregate: %v", err)
	}

	var rows []struct {
		ID string `bson:"_id"`
		N  int32  `bson:"n"`
	}
	if err = cur.All(ctx, &rows); err != nil {
		t.Fatal(err)
	}

	res := make(map[string]int32, len(rows))
	for _, r := range rows {
		res[r.ID] = r.N
	}

	return res
}

func wantDeptCounts() map[string]int32 {
	res := map[string]int32{}
	for _, m := range faculty {
		res[m.Dept]++
	}

	return res
}

func sameCounts(a, b map[string]int32) bool {
	if len(a) != len(b) {
		return false
	}

	for k, v := range a {
		if b[k] != v {
			return false
		}
	}

	return true
}

func namesWithTag(t *testing.T, ctx context.Context, coll *mongo.Collection, tag string) []string {
	t.Helper()

	cur, err := coll.Find(ctx, bson.D{{Key: "tag", Value: tag}})
	if err != nil {
		t.Fatal(err)
	}

	var got []member
	if err = cur.All(ctx, &got); err != nil {
		t.Fatal(err)
	}

	names := make([]string, 0, len(got))
	for _, m := range got {
		names = append(names, m.Name)
	}
	sort.Strings(names)

	return names
}

func TestStoreQueryRestart(t *testing.T) {
	dir := filepath.Join(t.TempDir(), "nested", "data") // must be created by testdb

	s := startServer(t, false, "-dir", dir)
	ctx := testCtx(t)

	client := connect(t, s.uri, nil)
	db := client.Database("vorn")
	coll := db.Collection("faculty")

	docs := make([]any, len(faculty))
	for i, m := range faculty {
		docs[i] = m
	}

	if _, err := coll.InsertMany(ctx, docs); err != nil {
		t.Fatalf("insert: %v", err)
	}

	var one member
	if err := coll.FindOne(ctx, bson.D{{Key: "name", Value: "cy"}}).Decode(&one); err != nil {
		t.Fatalf("findOne: %v", err)
	}
	if one != faculty[2] {
		t.Errorf("findOne: got %+v, want %+v", one, faculty[2])
	}

	// find with sort and maxTimeMS, as a raw command
	var findRes struct {
		Cursor struct {
			FirstBatch []member `bson:"firstBatch"`
		} `bson:"cursor"`
	}
	err := db.RunCommand(ctx, bson.D{
		{Key: "find", Value: "faculty"},
		{Key: "filter", Value: bson.D{{Key: "dept", Value: "math"}}},
		{Key: "sort", Value: bson.D{{Key: "level", Value: -1}}},
		{Key: "maxTimeMS", Value: int32(5000)},
	}).Decode(&findRes)
	if err != nil {
		t.Fatalf("find with sort and maxTimeMS: %v", err)
	}

	var gotOrder []string
	for _, m := range findRes.Cursor.FirstBatch {
		gotOrder = append(gotOrder, m.Name)
	}
	if strings.Join(gotOrder, ",") != "ed,ada,cy" {
		t.Errorf("sorted find: got %v, want [ed ada cy]", gotOrder)
	}

	// aggregate with $group and $sum: 1
	if got, want := deptCounts(t, ctx, coll), wantDeptCounts(); !sameCounts(got, want) {
		t.Errorf("$group counts: got %v, want %v", got, want)
	}

	// update (multi) with writeConcern majority, as a raw command
	var updRes struct {
		N         int32 `bson:"n"`
		NModified int32 `bson:"nModified"`
	}
	err = db.RunCommand(ctx, bson.D{
		{Key: "update", Value: "faculty"},
		{Key: "updates", Value: bson.A{bson.D{
			{Key: "q", Value: bson.D{{Key: "dept", Value: "math"}}},
			{Key: "u", Value: bson.D{{Key: "$set", Value: bson.D{{Key: "tag", Value: "senior"}}}}},
			{Key: "multi", Value: true},
		}}},
		{Key: "writeConcern", Value: bson.D{{Key: "w", Value: "majority"}}},
	}).Decode(&updRes)
	if err != nil {
		t.Fatalf("update with writeConcern majority: %v", err)
	}
	if updRes.N != 3 || updRes.NModified != 3 {
		t.Errorf("update: n=%d nModified=%d, want 3 and 3", updRes.N, updRes.NModified)
	}

	// driver-level updateMany with $set
	ur, err := coll.UpdateMany(ctx, bson.D{{Key: "level", Value: bson.D{{Key: "$gte", Value: 4}}}},
		bson.D{{Key: "$set", Value: bson.D{{Key: "tag", Value: "top"}}}})
	if err != nil {
		t.Fatalf("updateMany: %v", err)
	}
	if ur.MatchedCount != 2 || ur.ModifiedCount != 2 {
		t.Errorf("updateMany: matched=%d modified=%d, want 2 and 2", ur.MatchedCount, ur.ModifiedCount)
	}

	if err = db.RunCommand(ctx, bson.D{{Key: "ping", Value: 1}}).Err(); err != nil {
		t.Fatalf("ping: %v", err)
	}

	wantSenior := []string{"ada", "cy"}
	wantTop := []string{"di", "ed"}

	if got := namesWithTag(t, ctx, coll, "senior"); strings.Join(got, ",") != strings.Join(wantSenior, ",") {
		t.Errorf("senior before restart: got %v, want %v", got, wantSenior)
	}

	_ = client.Disconnect(ctx)
	port := s.port()
	s.stop()

	// restart on the same port and directory: the data must still be there
	s2 := startServer(t, false, "-dir", dir, "-addr", "127.0.0.1:"+port)
	if s2.uri != s.uri {
		t.Fatalf("restart: got %q, want %q", s2.uri, s.uri)
	}

	client2 := connect(t, s2.uri, nil)
	coll2 := client2.Database("vorn").Collection("faculty")

	n, err := coll2.CountDocuments(ctx, bson.D{})
	if err != nil {
		t.Fatal(err)
	}
	if n != int64(len(faculty)) {
		t.Errorf("after restart: %d documents, want %d", n, len(faculty))
	}

	if got := namesWithTag(t, ctx, coll2, "senior"); strings.Join(got, ",") != strings.Join(wantSenior, ",") {
		t.Errorf("senior after restart: got %v, want %v", got, wantSenior)
	}
	if got := namesWithTag(t, ctx, coll2, "top"); strings.Join(got, ",") != strings.Join(wantTop, ",") {
		t.Errorf("top after restart: got %v, want %v", got, wantTop)
	}
	if got, want := deptCounts(t, ctx, coll2), wantDeptCounts(); !sameCounts(got, want) {
		t.Errorf("$group counts after restart: got %v, want %v", got, want)
	}

	_ = client2.Disconnect(ctx)
	s2.stop()
}

func TestSIGINT(t *testing.T) {
	s := startServer(t, false, "-dir", t.TempDir())

	if err := s.cmd.Process.Signal(os.Interrupt); err != nil {
		t.Fatal(err)
	}

	select {
	case <-s.exited:
	case <-time.After(30 * time.Second):
		t.Fatal("no exit within 30s of SIGINT")
	}

	if s.err != nil {
		t.Fatalf("exit after SIGINT: %v", s.err)
	}
}

func TestBadUsage(t *testing.T) {
	dir := t.TempDir()

	for name, args := range map[string][]string{
		"no dir":           {},
		"tls without key":  {"-dir", dir, "-tls-addr", "127.0.0.1:0", "-tls-cert", "x.pem"},
		"cert without tls": {"-dir", dir, "-tls-cert", "x.pem", "-tls-key", "y.pem"},
		"bad addr":         {"-dir", dir, "-addr", "nonsense"},
		"extra argument":   {"-dir", dir, "more"},
	} {
		t.Run(name, func(t *testing.T) {
			out, err := exec.Command(binPath, args...).Output()

			var ee *exec.ExitError
			if !errors.As(err, &ee) || ee.ExitCode() != 2 {
				t.Errorf("got %v, want exit status 2", err)
			}
			if len(out) != 0 {
				t.Errorf("unexpected stdout %q", out)
			}
		})
	}
}

func TestPortInUse(t *testing.T) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer l.Close()

	s := startProcess(t, "-dir", t.TempDir(), "-addr", l.Addr().String())

	select {
	case <-s.exited:
	case <-time.After(30 * time.Second):
		t.Fatal("testdb did not fail on a busy port")
	}

	var ee *exec.ExitError
	if !errors.As(s.err, &ee) || ee.ExitCode() != 1 {
		t.Errorf("got %v, want exit status 1", s.err)
	}

	if len(s.lines) != 0 {
		t.Errorf("unexpected stdout line %q", <-s.lines)
	}

	if !strings.Contains(s.stderr.String(), "address already in use") {
		t.Errorf("stderr does not explain the failure: %q", s.stderr.String())
	}
}

// certs holds throwaway PEM files and the parsed CA.
type certs struct {
	caFile, serverCert, serverKey string
	pool                          *x509.CertPool
	client                        tls.Certificate
}

func writePEM(t *testing.T, path, typ string, der []byte) {
	t.Helper()

	if err := os.WriteFile(path, pem.EncodeToMemory(&pem.Block{Type: typ, Bytes: der}), 0o600); err != nil {
		t.Fatal(err)
	}
}

func newCerts(t *testing.T, dir string) *certs {
	t.Helper()

	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}

	now := time.Now()
	caTmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "testdb throwaway CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}

	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		t.Fatal(err)
	}

	ca, err := x509.ParseCertificate(caDER)
	if err != nil {
		t.Fatal(err)
	}

	leaf := func(serial int64, cn string, usage x509.ExtKeyUsage) ([]byte, *ecdsa.PrivateKey) {
		key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			t.Fatal(err)
		}

		tmpl := &x509.Certificate{
			SerialNumber: big.NewInt(serial),
			Subject:      pkix.Name{CommonName: cn},
			NotBefore:    now.Add(-time.Hour),
			NotAfter:     now.Add(24 * time.Hour),
			KeyUsage:     x509.KeyUsageDigitalSignature,
			ExtKeyUsage:  []x509.ExtKeyUsage{usage},
			IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
			DNSNames:     []string{"localhost"},
		}

		der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
		if err != nil {
			t.Fatal(err)
		}

		return der, key
	}

	c := &certs{
		caFile:     filepath.Join(dir, "ca.pem"),
		serverCert: filepath.Join(dir, "server.pem"),
		serverKey:  filepath.Join(dir, "server-key.pem"),
		pool:       x509.NewCertPool(),
	}
	c.pool.AddCert(ca)

	writePEM(t, c.caFile, "CERTIFICATE", caDER)

	srvDER, srvKey := leaf(2, "127.0.0.1", x509.ExtKeyUsageServerAuth)
	writePEM(t, c.serverCert, "CERTIFICATE", srvDER)

	srvKeyDER, err := x509.MarshalPKCS8PrivateKey(srvKey)
	if err != nil {
		t.Fatal(err)
	}
	writePEM(t, c.serverKey, "PRIVATE KEY", srvKeyDER)

	cliDER, cliKey := leaf(3, "testdb client", x509.ExtKeyUsageClientAuth)
	c.client = tls.Certificate{Certificate: [][]byte{cliDER}, PrivateKey: cliKey}

	return c
}

// roundTrip inserts a document through client and reads it back.
func roundTrip(t *testing.T, client *mongo.Client, name string) error {
	t.Helper()

	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()

	coll := client.Database("vorn").Collection("faculty")

	if _, err := coll.InsertOne(ctx, member{Name: name, Dept: "tls", Level: 7}); err != nil {
		return err
	}

	var got member
	if err := coll.FindOne(ctx, bson.D{{Key: "name", Value: name}}).Decode(&got); err != nil {
		return err
	}

	if got.Dept != "tls" || got.Level != 7 {
		return fmt.Errorf("read back %+v", got)
	}

	return nil
}

// quickClient connects with a short server selection timeout, for expected failures.
func quickClient(t *testing.T, uri string, tlsConfig *tls.Config) *mongo.Client {
	t.Helper()

	opts := options.Client().ApplyURI(uri).SetServerSelectionTimeout(3 * time.Second).SetTLSConfig(tlsConfig)

	c, err := mongo.Connect(context.Background(), opts)
	if err != nil {
		t.Fatal(err)
	}

	t.Cleanup(func() { _ = c.Disconnect(context.Background()) })

	return c
}

func TestTLS(t *testing.T) {
	dir := t.TempDir()
	c := newCerts(t, dir)

	s := startServer(t, true,
		"-dir", filepath.Join(dir, "data"),
		"-tls-addr", "127.0.0.1:0",
		"-tls-cert", c.serverCert,
		"-tls-key", c.serverKey,
	)

	if s.tls == s.uri[len("mongodb://"):len(s.uri)-1] {
		t.Fatalf("TLS and TCP listeners share address %s", s.tls)
	}

	tlsURI := "mongodb://" + s.tls + "/?tls=true"

	client := connect(t, tlsURI, &tls.Config{RootCAs: c.pool, MinVersion: tls.VersionTLS12})
	if err := roundTrip(t, client, "over-tls"); err != nil {
		t.Fatalf("TLS round trip: %v", err)
	}

	// the plain TCP listener stays on and sees the same data
	plain := connect(t, s.uri, nil)

	ctx := testCtx(t)
	n, err := plain.Database("vorn").Collection("faculty").CountDocuments(ctx, bson.D{{Key: "name", Value: "over-tls"}})
	if err != nil {
		t.Fatal(err)
	}
	if n != 1 {
		t.Errorf("TCP listener sees %d documents written over TLS, want 1", n)
	}

	// a client that does not trust the CA must be refused: the listener really is TLS
	untrusting := quickClient(t, tlsURI, &tls.Config{RootCAs: x509.NewCertPool()})
	if err := untrusting.Ping(ctx, nil); err == nil {
		t.Error("ping succeeded without trusting the server's CA")
	}

	// a plain-text client on the TLS port must fail as well
	if err := quickClient(t, "mongodb://"+s.tls+"/", nil).Ping(ctx, nil); err == nil {
		t.Error("plain-text ping succeeded on the TLS port")
	}

	_ = client.Disconnect(ctx)
	_ = plain.Disconnect(ctx)
	s.stop()
}

func TestMutualTLS(t *testing.T) {
	dir := t.TempDir()
	c := newCerts(t, dir)

	// with -tls-ca, clients must present a certificate signed by that CA
	s := startServer(t, true,
		"-dir", filepath.Join(dir, "data"),
		"-tls-addr", "127.0.0.1:0",
		"-tls-cert", c.serverCert,
		"-tls-key", c.serverKey,
		"-tls-ca", c.caFile,
	)

	tlsURI := "mongodb://" + s.tls + "/?tls=true"

	client := connect(t, tlsURI, &tls.Config{RootCAs: c.pool, Certificates: []tls.Certificate{c.client}})
	if err := roundTrip(t, client, "mutual-tls"); err != nil {
		t.Fatalf("mutual TLS round trip: %v", err)
	}

	ctx := testCtx(t)

	noCert := quickClient(t, tlsURI, &tls.Config{RootCAs: c.pool})
	if err := noCert.Ping(ctx, nil); err == nil {
		t.Error("ping without a client certificate succeeded")
	}

	_ = client.Disconnect(ctx)
	s.stop()
}
